/*
 * Converts layout values designed at 96 DPI into pixels for a window's scale, and back. CDpiScale
 * keeps a percent scale (96 DPI is 100) and an awareness mode that picks which percent applies: a
 * fixed 100 when unaware, the first DPI ever set when system aware, or the latest DPI otherwise.
 * MonitorDpi reads a monitor's DPI from the system. SnapDpi rounds a DPI down to a standard step.
 */
#include "ui/core/uidpi.h"

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "nqpublic/nqbase/nqsecurity.h"
#include "nqpublic/nqbase/nqhandle.h"

namespace SkinUI {

// MulDiv rounds to the nearest value, so 144 DPI gives 150 and 120 gives 125. Only the first call
// sets systemPercent_, so a system-aware scale keeps that first value while percent_ follows every
// later call.
void CDpiScale::SetDpi(int dpi) {
    percent_ = ::MulDiv(dpi, 100, 96);
    if (systemPercent_ == 0) systemPercent_ = percent_;
}

int CDpiScale::GetScale() const {
    switch (awareness_) {
    case Unaware: return 100;
    case SystemAware: return systemPercent_;
    default: return percent_;
    }
}

// This maps the active percent back to a DPI, so 150 gives 144.
int CDpiScale::GetDpi() const {
    if (awareness_ == Unaware) return 96;
    return ::MulDiv(GetScale(), 96, 100);
}

int CDpiScale::Scale(int value) const {
    if (awareness_ == Unaware) return value;
    return ::MulDiv(value, GetScale(), 100);
}

// At 150 percent, 300 pixels map back to 200 design units. A zero percent, which comes from SetDpi
// never having been called, returns the value unchanged.
int CDpiScale::ScaleBack(int value) const {
    const int percent = GetScale();
    if (awareness_ == Unaware || percent == 0) return value;
    return ::MulDiv(value, 100, percent);
}

// The size is scaled on its own and added to the scaled origin. At 150 percent, left 1 and right 4
// give left 2 and width 5, so right is 7. Scaling the right edge directly would give 6 and lose a
// pixel.
RECT CDpiScale::Scale(const RECT& rc) const {
    RECT out;
    out.left = Scale(static_cast<int>(rc.left));
    out.top = Scale(static_cast<int>(rc.top));
    out.right = out.left + Scale(static_cast<int>(rc.right - rc.left));
    out.bottom = out.top + Scale(static_cast<int>(rc.bottom - rc.top));
    return out;
}

SIZE CDpiScale::Scale(const SIZE& size) const {
    return SIZE{Scale(static_cast<int>(size.cx)), Scale(static_cast<int>(size.cy))};
}

POINT CDpiScale::Scale(const POINT& pt) const {
    return POINT{Scale(static_cast<int>(pt.x)), Scale(static_cast<int>(pt.y))};
}

// Returns the monitor's effective horizontal DPI when Shcore offers GetDpiForMonitor. Otherwise it
// returns the screen DC's LOGPIXELSX, or 96 when no screen DC can be had.
int MonitorDpi(HMONITOR monitor) {
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // Shcore.dll is loaded once, on first use, and kept for the life of the process.
    static const GetDpiForMonitorFn getDpi = []() -> GetDpiForMonitorFn {
        HMODULE shcore = nq::LoadSystemLibrary(L"Shcore.dll");
        if (!shcore) return nullptr;
        return reinterpret_cast<GetDpiForMonitorFn>(::GetProcAddress(shcore, "GetDpiForMonitor"));
    }();
    if (getDpi) {
        UINT dpiX = 96, dpiY = 96;
        const HRESULT hr = getDpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &dpiX, &dpiY);
        if (SUCCEEDED(hr)) return static_cast<int>(dpiX);
        DebugTrace(L"GetDpiForMonitor failed:0x%08x\r\n", static_cast<unsigned>(hr));
        ::MessageBoxW(nullptr, L"GetDpiForMonitor failed", L"Notification", MB_OK);
    }
    nq::scoped_getdc screen(nullptr);
    if (!screen.get()) return 96;
    return ::GetDeviceCaps(screen.get(), LOGPIXELSX);
}

// DPIs below 96 pass through unchanged. Others drop to the step below them, so 130 gives 120 and
// anything from 192 up gives 192.
int SnapDpi(int dpi) {
    if (dpi < 96) return dpi;
    if (dpi < 120) return 96;
    if (dpi < 144) return 120;
    if (dpi < 168) return 144;
    if (dpi < 192) return 168;
    return 192;
}

}  // namespace SkinUI
