// The test skin's window, run for real: shows skin/test.xml and writes what
// happens to a log file (one UTF-8 line each) for the driver outside the
// process: notifications, focus and tooltip changes, the window position and
// the end of the message loop.
//
//   skin_window_app --skin <dir> --log <file> [--dpi 144] [--layout name.xml]
//   skin_window_app --skin <dir> --cycles N     create and destroy N windows,
//                                               print object counts before/after
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/uiwindow/gdicount.h"
#include "ui/control/uicontrol.h"
#include "ui/manager/uimanager.h"
#include "ui/window/uiwindowimpl.h"

namespace {

using namespace SkinUI;

// Id of the window timer that drives Probe every 100 ms. OnInitWindow sets it only when a log is
// present.
constexpr UINT_PTR kProbeTimer = 1;
// Id of the control timer that is set on the "status" control at windowinit; Notify matches timer
// notifications against it.
constexpr UINT kControlTimer = 7;

// Makes two WideCharToMultiByte calls: the first, with no buffer, returns the byte count, and the
// second fills a string of that size. Lengths are passed explicitly, so no terminator is written.
// Empty input returns early, because a zero length makes the API fail.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Append-only event log for the outside driver. With an empty path, or a file that cannot be
// opened, every Line does nothing.
class Log {
public:
    explicit Log(const std::wstring& path) {
        // Binary mode writes "\n" as is, without CRLF translation, so each event is one plain
        // line.
        if (!path.empty()) file_ = _wfopen(path.c_str(), L"wb");
    }
    ~Log() {
        if (file_) fclose(file_);
    }
    void Line(const std::string& line) {
        if (!file_) return;
        fprintf(file_, "%s\n", line.c_str());
        // Flushed after every line, so a driver reading the file sees each event at once, even if
        // the process is killed.
        fflush(file_);
    }

private:
    FILE* file_ = nullptr;
};

// The window under test. log_ is not owned and must outlive the window. With a null log (cycle
// mode) no probe timer is set and nothing is logged.
class CSkinTestWindow : public WindowImplBase {
public:
    CSkinTestWindow(Log* log, std::wstring layout, int dpi) : log_(log), layout_(std::move(layout)), dpi_(dpi) {}

    std::wstring_view WindowClassName() const override { return L"SkinTestWindow"; }
    std::wstring_view SkinFile() const override { return layout_; }

    void OnInitWindow() override {
        // The DPI override is applied here, at least 100 ms before the first probe, so the logged
        // positions are already at the new scale.
        if (dpi_) paintManager_.SetDpi(dpi_);
        if (log_) ::SetTimer(GetHWND(), kProbeTimer, 100, nullptr);
    }

    void Notify(NotifyMessage& msg) override {
        // mousemove is left out to keep the log small. A sender without a name logs an empty
        // field, and textchanged adds a second line with the new text.
        if (log_ && msg.sType != L"mousemove") {
            const std::wstring name = msg.pSender ? msg.pSender->GetName() : L"";
            log_->Line("notify " + Utf8(msg.sType) + " " + Utf8(name) + " " + std::to_string(msg.wParam));
            if (msg.sType == L"textchanged" && msg.pSender)
                log_->Line("text " + Utf8(name) + " " + Utf8(msg.pSender->GetText()));
        }
        if (msg.sType == L"windowinit") {
            // A control timer that fires three times and is then stopped.
            if (CControlUI* status = paintManager_.FindControl(std::wstring(L"status")))
                paintManager_.SetControlTimer(status, kControlTimer, 150);
        } else if (msg.sType == L"timer" && msg.pSender && msg.wParam == kControlTimer) {
            // timerFires_ counts every timer notification that carries kControlTimer; on the third
            // one the timer is stopped, so the driver sees three firings and then none.
            if (++timerFires_ == 3) paintManager_.KillControlTimer(msg.pSender, kControlTimer);
        }
        // Passed on so the base still handles its own notifications, such as the caption button
        // clicks.
        WindowImplBase::Notify(msg);
    }

    LRESULT OnDestroy(UINT, WPARAM, LPARAM, bool& handled) override {
        // handled stays false, so the base's WM_DESTROY handling still runs after this.
        handled = false;
        if (log_) ::KillTimer(GetHWND(), kProbeTimer);
        // WM_QUIT ends MessageLoop in wmain; cycle mode turns this off because it pumps messages
        // itself.
        if (quitOnDestroy_) ::PostQuitMessage(0);
        return 0;
    }

    LRESULT OnOtherMessage(UINT msg, WPARAM wParam, LPARAM, bool& handled) override {
        // Only the probe timer is claimed; every other message, including other WM_TIMERs, is left
        // unhandled for the base.
        handled = false;
        if (msg == WM_TIMER && wParam == kProbeTimer) {
            Probe();
            handled = true;
        }
        return 0;
    }

    void SetQuitOnDestroy(bool quit) { quitOnDestroy_ = quit; }

private:
    // Logs what changed since the last look: focus, tooltip, position.
    void Probe() {
        CControlUI* focus = paintManager_.GetFocus();
        const std::wstring focusName = focus ? focus->GetName() : L"-";
        // The assignment inside the call both records and logs the new name. "-" means no focus
        // and matches the initial lastFocus_, so nothing is logged until focus first lands.
        if (focusName != lastFocus_) log_->Line("focus " + Utf8(lastFocus_ = focusName));
        HWND tip = paintManager_.GetTooltipWindow();
        // A tooltip window that exists but is hidden counts as not shown.
        const bool tipShown = tip && ::IsWindowVisible(tip);
        if (tipShown != lastTip_) {
            RECT rc = {};
            // With no tooltip window the logged position stays 0 0.
            if (tip) ::GetWindowRect(tip, &rc);
            log_->Line(std::string("tooltip ") + (tipShown ? "1 " : "0 ") + std::to_string(rc.left) + " " +
                       std::to_string(rc.top));
            lastTip_ = tipShown;
        }
        // Fixed names from the test skin; a name the loaded layout lacks is skipped.
        for (const wchar_t* name : {L"closebtn", L"title", L"btnA", L"btnB", L"status", L"optRed", L"optGreen",
                                    L"optBlue", L"chkAgree", L"edit", L"progress", L"tabs", L"floater"}) {
            CControlUI* control = paintManager_.FindControl(std::wstring(name));
            if (!control) continue;
            const RECT pos = control->GetPos();
            // operator[] inserts a zeroed RECT on first sight, so a control at 0,0,0,0 is not
            // logged until it moves. Any other first position is logged once.
            RECT& last = lastControlPos_[name];
            if (::EqualRect(&pos, &last)) continue;
            last = pos;
            log_->Line("ctl " + Utf8(name) + " " + std::to_string(pos.left) + " " + std::to_string(pos.top) + " " +
                       std::to_string(pos.right) + " " + std::to_string(pos.bottom) + " " +
                       (control->IsVisible() ? "1" : "0"));
        }
        // lastPos_ starts zeroed, so the first probe logs the window rect.
        RECT rc = {};
        ::GetWindowRect(GetHWND(), &rc);
        if (rc.left != lastPos_.left || rc.top != lastPos_.top || rc.right != lastPos_.right ||
            rc.bottom != lastPos_.bottom) {
            lastPos_ = rc;
            log_->Line("rect " + std::to_string(rc.left) + " " + std::to_string(rc.top) + " " +
                       std::to_string(rc.right) + " " + std::to_string(rc.bottom));
        }
    }

    Log* log_;
    std::wstring layout_;
    int dpi_;
    bool quitOnDestroy_ = true;
    int timerFires_ = 0;
    std::wstring lastFocus_ = L"-";
    bool lastTip_ = false;
    RECT lastPos_ = {};
    std::map<std::wstring, RECT> lastControlPos_;
};

// Handles every message already queued and returns once the queue is empty. Cycle mode has no
// message loop, so it uses this to let paint and destroy messages run before counting.
void PumpPending() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

BOOL CALLBACK CountWindow(HWND, LPARAM param) {
    ++*reinterpret_cast<int*>(param);
    return TRUE;
}

// Counts this thread's top-level windows; a window left behind by a cycle raises the number
// between the before and after lines.
int CountThreadWindows() {
    int count = 0;
    ::EnumThreadWindows(::GetCurrentThreadId(), &CountWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

// Declared ahead because OneCycle calls it.
void PrintCounts(const char* when);

// Creates, paints and destroys one window; with `alive`, prints the counts
// under that name while the window is shown.
void OneCycle(const std::wstring& layout, const char* alive = nullptr) {
    // No log and DPI 0: no probe timer, no DPI change and no logging.
    CSkinTestWindow window(nullptr, layout, 0);
    // Otherwise each destruction would post WM_QUIT during the loop-less cycle run.
    window.SetQuitOnDestroy(false);
    // A failed create returns without painting or counting.
    if (!window.Create(nullptr, L"cycle", WS_POPUP, 0)) return;
    // Shown without activation: painted for real, and not handed to a window
    // manager (whose absence would make every hide wait).
    ::ShowWindow(window.GetHWND(), SW_SHOWNOACTIVATE);
    ::UpdateWindow(window.GetHWND());
    // Runs the paint and other messages the show produced before the counts are taken.
    PumpPending();
    if (alive) PrintCounts(alive);
    ::DestroyWindow(window.GetHWND());
    // Runs the destruction messages, so the next count sees the window fully torn down.
    PumpPending();
}

// own_* come from gdicount::Now, the counters set up by gdicount::Install. The rest are totals:
// the process's GDI and USER objects, the framework's GDI counter, this thread's windows, kernel
// handles and live paint managers.
void PrintCounts(const char* when) {
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    const gdicount::Counts own = gdicount::Now();
    std::printf("%s own_gdi=%ld own_dc=%ld own_timers=%ld own_icons=%ld ", when, own.gdiObjects, own.dcs,
                own.timers, own.icons);
    std::printf("gdi=%lu user=%lu framework_gdi=%ld windows=%d handles=%lu managers=%u\n",
                ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS),
                ::GetGuiResources(::GetCurrentProcess(), GR_USEROBJECTS), CPaintManagerUI::LiveGdiObjects(),
                CountThreadWindows(), handles, static_cast<unsigned>(CPaintManagerUI::GetManagers().size()));
    // Flushed so a driver reading the pipe gets the line at once.
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring skinDir, logPath, layout = L"test.xml";
    int dpi = 0, cycles = 0;
    // Arguments are read as key/value pairs. Unknown keys are ignored, and a trailing key without
    // a value is dropped by the i + 1 < argc test.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring key = argv[i];
        if (key == L"--skin") skinDir = argv[i + 1];
        else if (key == L"--log") logPath = argv[i + 1];
        else if (key == L"--layout") layout = argv[i + 1];
        else if (key == L"--dpi") dpi = _wtoi(argv[i + 1]);
        else if (key == L"--cycles") cycles = _wtoi(argv[i + 1]);
    }
    // The resource module and path are set before any window loads its skin.
    CPaintManagerUI::SetResourceInstance(::GetModuleHandleW(nullptr));
    CPaintManagerUI::SetResourcePath(skinDir.c_str());

    if (cycles > 0) {
        if (!gdicount::Install()) std::printf("object counters not installed\n");
        OneCycle(layout);  // the first window makes the process-wide objects
        PrintCounts("before");
        // One window's own objects, counted while it lives: the counters see
        // what the framework makes.
        OneCycle(layout, "alive");
        // i starts at 1 because the "alive" cycle above already counts as one of the N.
        for (int i = 1; i < cycles; ++i) OneCycle(layout);
        PrintCounts("after");
        // Runs after the last count, so both the before and after lines include the process-wide
        // objects and differ only by what the cycles leaked.
        CPaintManagerUI::ReleaseSharedResources();
        return 0;
    }

    Log log(logPath);
    {
        // The inner scope destroys the window object before ReleaseSharedResources runs.
        CSkinTestWindow window(&log, layout, dpi);
        if (!window.Create(nullptr, L"SkinTest", WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0)) {
            log.Line("create failed");
            return 2;
        }
        window.CenterWindow();
        // The HWND is printed as a number so the driver can find the window and send it input.
        log.Line("hwnd " + std::to_string(reinterpret_cast<UINT_PTR>(window.GetHWND())));
        // Runs until the WM_QUIT that OnDestroy posts.
        CPaintManagerUI::MessageLoop();
        log.Line("loop ended");
    }
    CPaintManagerUI::ReleaseSharedResources();
    return 0;
}
