// The layered window's output: what GDI leaves at alpha 0 becomes opaque
// unless it is black, a layered image gives every pixel its alpha, and a paint
// covers every rectangle invalidated since the last one, within the client
// area. The composed pixels are read back from the window's off-screen image
// (what the paint hands to UpdateLayeredWindow).
#include "ui/manager/uimanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/ziputil.h"
#include "tests/ui/uitree.h"
#include "ui/control/uicontainer.h"
#include "ui/core/uiskinfile.h"

namespace {

using namespace SkinUI;
using uitest::ManagedWindow;
using uitest::RectText;

constexpr int kWidth = 40;
constexpr int kHeight = 20;

// Paints its rectangle in four columns of 10 pixels: a GDI fill in a colour
// and a GDI fill in black (GDI leaves alpha at 0), a half-transparent pixel
// written with its alpha (premultiplied, as an image blend leaves it), and
// nothing.
class ColumnsUI : public CControlUI {
public:
    bool DoPaint(HDC dc, const RECT&, CControlUI*) override {
        const RECT& rc = GetPos();
        nq::unique_hbrush colour(::CreateSolidBrush(RGB(30, 20, 10)));
        nq::unique_hbrush black(::CreateSolidBrush(RGB(0, 0, 0)));
        RECT a = {rc.left, rc.top, rc.left + 10, rc.bottom};
        RECT b = {rc.left + 10, rc.top, rc.left + 20, rc.bottom};
        ::FillRect(dc, &a, colour.get());
        ::FillRect(dc, &b, black.get());
        ::GdiFlush();
        DIBSECTION ds = {};
        HGDIOBJ bmp = ::GetCurrentObject(dc, OBJ_BITMAP);
        if (::GetObjectW(bmp, sizeof(ds), &ds) == sizeof(ds) && ds.dsBm.bmBits) {
            auto* bits = static_cast<BYTE*>(ds.dsBm.bmBits);
            for (int y = rc.top; y < rc.bottom; ++y)
                for (int x = rc.left + 20; x < rc.left + 30; ++x) {
                    BYTE* px = bits + (static_cast<size_t>(y) * ds.dsBm.bmWidth + x) * 4;
                    px[0] = 0x10;  // blue, green, red, alpha
                    px[1] = 0x20;
                    px[2] = 0x40;
                    px[3] = 0x80;
                }
        }
        return true;
    }
};

// Records the rectangle of every paint it is offered after the tree.
class PaintRecorderUI : public CControlUI {
public:
    void DoPostPaint(HDC, const RECT& rcPaint) override { painted.push_back(rcPaint); }
    std::vector<RECT> painted;
};

class LayeredTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!w_.hwnd()) GTEST_SKIP() << "no display";
    }
    void TearDown() override { CSkinPackage::Reset(); }

    // Builds `window` (a Window element's attributes) over a layout that
    // holds the four columns, shows the window and paints it.
    void Open(const std::wstring& window) {
        CControlUI* root = w_.Load(L"<Window " + window + L"><HorizontalLayout name=\"root\"/></Window>");
        ASSERT_NE(root, nullptr);
        auto* box = static_cast<CContainerUI*>(root->GetInterface(L"Container"));
        box->Add(new ColumnsUI);
        recorder_ = new PaintRecorderUI;
        recorder_->SetFloat(true);  // outside the flow, painting nothing itself
        box->Add(recorder_);
        w_.pm.AddPostPaint(recorder_);
        ::ShowWindow(w_.hwnd(), SW_SHOWNA);
        Paint();
        ASSERT_NE(::GetWindowLongPtrW(w_.hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED, 0) << "a layered window";
        ASSERT_NE(w_.pm.GetOffscreenBits(), nullptr);
    }
    // Runs the pending paints.
    void Paint() {
        for (int i = 0; i < 3; ++i) {
            ::UpdateWindow(w_.hwnd());
            ManagedWindow::Pump();
        }
    }
    // The composed pixel as 0xAARRGGBB.
    DWORD Pixel(int x, int y) const {
        const BYTE* px = w_.pm.GetOffscreenBits() + (static_cast<size_t>(y) * kWidth + x) * 4;
        return (DWORD(px[3]) << 24) | (DWORD(px[2]) << 16) | (DWORD(px[1]) << 8) | px[0];
    }

    ManagedWindow w_{kWidth, kHeight};
    PaintRecorderUI* recorder_ = nullptr;
};

std::string Hex(DWORD v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(v));
    return text;
}

TEST_F(LayeredTest, GdiPixelsWithoutAlphaBecomeOpaqueUnlessBlack) {
    Open(L"bktrans=\"true\"");
    struct Case {
        int x;
        DWORD argb;
        const char* what;
    };
    for (const Case& c : {Case{5, 0xFF1E140Au, "a GDI colour: opaque"},
                          Case{15, 0x00000000u, "GDI black: stays transparent"},
                          Case{25, 0x80402010u, "drawn with its own alpha: kept"},
                          Case{35, 0x00000000u, "nothing drawn: transparent"}})
        EXPECT_EQ(Hex(Pixel(c.x, 10)), Hex(c.argb)) << c.what;
}

TEST_F(LayeredTest, LayeredImageGivesEveryPixelItsAlpha) {
    // A mask of the window's size: alpha 255 in the top half, 51 (a fifth)
    // in the bottom half.
    std::vector<uint8_t> rgba;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) rgba.insert(rgba.end(), {9, 9, 9, static_cast<uint8_t>(y < 10 ? 255 : 51)});
    static std::string package;  // stays valid while the package is registered
    package = ziputil::BuildZip({{"mask.png", ziputil::EncodePng(kWidth, kHeight, rgba)}});
    CSkinPackage::Reset();
    CSkinPackage::SetResourceZipMemory(package.data(), static_cast<DWORD>(package.size()), L"", 0);
    Open(L"layeredimage=\"mask.png\"");
    struct Case {
        int x, y;
        DWORD argb;
        const char* what;
    };
    for (const Case& c : {Case{5, 2, 0xFF1E140Au, "GDI colour under opaque mask"},
                          Case{5, 15, 0x33060402u, "GDI colour under a fifth: alpha 51, colour times 51/255"},
                          Case{15, 15, 0x33000000u, "black takes the mask's alpha too"},
                          Case{25, 2, 0xFF402010u, "the mask's alpha replaces the pixel's"},
                          Case{25, 15, 0x330C0603u, "and scales its colour"},
                          Case{35, 2, 0xFF000000u, "nothing drawn: opaque black under an opaque mask"}})
        EXPECT_EQ(Hex(Pixel(c.x, c.y)), Hex(c.argb)) << c.what;
}

// Moves the columns 10 pixels to the right when the window starts.
class ShiftAtInit : public INotifyUI {
public:
    explicit ShiftAtInit(CControlUI* columns) : columns_(columns) {}
    void Notify(NotifyMessage& msg) override {
        if (msg.sType == L"windowinit") columns_->SetPadding(RECT{10, 0, 0, 0});
    }

private:
    CControlUI* columns_;
};

// The first paint of a layered window lays it out and puts all of it on the
// screen at once: the window shows its page at its first WM_PAINT, not one
// message loop pass later, and that page is the one as its start left it
// (what a "windowinit" handler changed is laid out before it is drawn).
TEST_F(LayeredTest, FirstPaintOfALayeredWindowShowsAllOfIt) {
    for (const bool shifted : {false, true}) {
        SCOPED_TRACE(shifted ? "moved at windowinit" : "as built");
        ManagedWindow window(kWidth, kHeight);
        CControlUI* root = window.Load(L"<Window bktrans=\"true\"><HorizontalLayout name=\"root\"/></Window>");
        ASSERT_NE(root, nullptr);
        auto* box = static_cast<CContainerUI*>(root->GetInterface(L"Container"));
        auto* columns = new ColumnsUI;
        box->Add(columns);
        auto* recorder = new PaintRecorderUI;
        recorder->SetFloat(true);
        box->Add(recorder);
        window.pm.AddPostPaint(recorder);
        ShiftAtInit shift(columns);
        if (shifted) window.pm.AddNotifier(&shift);
        ::ShowWindow(window.hwnd(), SW_SHOWNA);
        ::UpdateWindow(window.hwnd());  // one WM_PAINT
        EXPECT_NE(::GetWindowLongPtrW(window.hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
        ASSERT_EQ(recorder->painted.size(), 1u) << "the first WM_PAINT paints";
        EXPECT_EQ(RectText(recorder->painted[0]), RectText(RECT{0, 0, kWidth, kHeight}));
        const BYTE* bits = window.pm.GetOffscreenBits();
        ASSERT_NE(bits, nullptr);
        auto pixel = [&](int x, int y) {
            const BYTE* px = bits + (static_cast<size_t>(y) * kWidth + x) * 4;
            return Hex((DWORD(px[3]) << 24) | (DWORD(px[2]) << 16) | (DWORD(px[1]) << 8) | px[0]);
        };
        EXPECT_EQ(pixel(5, 10), Hex(shifted ? 0u : 0xFF1E140Au));
        EXPECT_EQ(pixel(15, 10), Hex(shifted ? 0xFF1E140Au : 0u));
        RECT pending = {};
        EXPECT_FALSE(::GetUpdateRect(window.hwnd(), &pending, FALSE)) << "and leaves nothing to paint";
        window.pm.RemoveNotifier(&shift);
    }
}

// Every rectangle invalidated since the last paint is painted, even one whose
// paint did not happen (the system's update region was validated meanwhile);
// the rectangle is clipped to the client area and starts empty after a paint.
TEST_F(LayeredTest, APaintCoversWhatAccumulatedSinceTheLastOneWithinTheClientArea) {
    Open(L"bktrans=\"true\"");
    ASSERT_FALSE(recorder_->painted.empty()) << "the post-paint list is offered the paint";
    struct Case {
        const char* what;
        std::vector<RECT> before;  // invalidated, then the system validates the window
        std::vector<RECT> now;     // invalidated, then painted
        RECT painted;
    };
    const Case cases[] = {
        {"one rectangle", {}, {{2, 3, 6, 7}}, {2, 3, 6, 7}},
        {"two rectangles: their union", {}, {{2, 3, 6, 7}, {20, 10, 25, 12}}, {2, 3, 25, 12}},
        {"one whose paint was lost is painted with the next", {{30, 1, 35, 4}}, {{2, 3, 6, 7}}, {2, 1, 35, 7}},
        {"clipped to the client area", {}, {{-10, -10, 5, 5}, {35, 15, 60, 60}}, {0, 0, 40, 20}},
        {"nothing left over from the earlier paints", {}, {{10, 10, 11, 11}}, {10, 10, 11, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_->painted.clear();
        for (const RECT& rc : c.before) w_.pm.Invalidate(rc);
        ::ValidateRect(w_.hwnd(), nullptr);
        for (const RECT& rc : c.now) w_.pm.Invalidate(rc);
        Paint();
        ASSERT_EQ(recorder_->painted.size(), 1u);
        EXPECT_EQ(RectText(recorder_->painted[0]), RectText(c.painted));
    }
}

}  // namespace
