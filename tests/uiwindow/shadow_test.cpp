// The drop shadow: setter ranges, the alpha profile, and the layered window
// that follows its parent (created with the root, moved, hidden and destroyed
// with it).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "tests/uiwindow/testwindow.h"
#include "ui/manager/uishadow.h"

namespace {

using namespace SkinUI;
using uiwindowtest::Pump;
using uiwindowtest::TestWindow;

// Each refused value must leave every field as it was. The cases put the ranges at size −35 to 35,
// sharpness up to 35, darkness up to 255, each position coordinate −35 to 35, and corner sides
// that are not negative.
TEST(Shadow, SettersRefuseValuesOutsideTheirRange) {
    // Left untouched until the end, to check the default-constructed values.
    CShadowUI shadow;
    struct Case {
        const char* what;
        bool (*set)(CShadowUI&);
        bool accepted;
    };
    // Each range is tested at its edge, which is accepted, and one step past it, which is refused.
    const Case cases[] = {
        {"size -35", [](CShadowUI& s) { return s.SetSize(-35); }, true},
        {"size 35", [](CShadowUI& s) { return s.SetSize(35); }, true},
        {"size 36", [](CShadowUI& s) { return s.SetSize(36); }, false},
        {"size -36", [](CShadowUI& s) { return s.SetSize(-36); }, false},
        {"sharpness 35", [](CShadowUI& s) { return s.SetSharpness(35); }, true},
        {"sharpness 36", [](CShadowUI& s) { return s.SetSharpness(36); }, false},
        {"darkness 255", [](CShadowUI& s) { return s.SetDarkness(255); }, true},
        {"darkness 256", [](CShadowUI& s) { return s.SetDarkness(256); }, false},
        {"position -35,35", [](CShadowUI& s) { return s.SetPosition(-35, 35); }, true},
        {"position 0,36", [](CShadowUI& s) { return s.SetPosition(0, 36); }, false},
        {"position -36,0", [](CShadowUI& s) { return s.SetPosition(-36, 0); }, false},
        {"corner 0,0,0,0", [](CShadowUI& s) { return s.SetShadowCorner(RECT{0, 0, 0, 0}); }, true},
        {"corner with a negative side", [](CShadowUI& s) { return s.SetShadowCorner(RECT{1, 1, -1, 1}); }, false},
    };
    for (const Case& c : cases) {
        // A fresh shadow for each case, so a value set in one case cannot carry into the next.
        CShadowUI s;
        // Values that differ from the defaults, so a refused setter can be seen leaving them as
        // they are.
        ASSERT_TRUE(s.SetSize(3) && s.SetSharpness(4) && s.SetDarkness(100) && s.SetPosition(1, 2) &&
                    s.SetShadowCorner(RECT{5, 5, 5, 5}));
        EXPECT_EQ(c.set(s), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(s.GetSize(), 3) << c.what;
            EXPECT_EQ(s.GetSharpness(), 4u) << c.what;
            EXPECT_EQ(s.GetDarkness(), 100u) << c.what;
            EXPECT_EQ(s.GetPosition().x, 1) << c.what;
            EXPECT_EQ(s.GetPosition().y, 2) << c.what;
            EXPECT_EQ(s.GetShadowCorner().right, 5) << c.what;
        }
    }
    EXPECT_EQ(shadow.GetDarkness(), 150u);
    EXPECT_EQ(shadow.GetSharpness(), 5u);
    EXPECT_EQ(shadow.GetSize(), 0);
    // Only the low 24 bits are kept: 0xFF123456 reads back as 0x00123456.
    EXPECT_TRUE(shadow.SetColor(0xFF123456));
    EXPECT_EQ(shadow.GetColor(), 0x00123456u) << "alpha dropped";
}

// The cases fix the profile. With size 10, sharpness 4 and darkness 200, alpha stays 200 up to
// distance 6, then falls by 40 per unit (120 at 8, 40 at 10), and is 0 at 10.5. With sharpness 0
// the edge is hard: 255 at 6 and 0 at 6.5.
TEST(Shadow, AlphaFallsOffFromTheOutline) {
    struct Case {
        double d;
        int size;
        unsigned sharpness, darkness;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 5, 150, 150},   {3, 0, 5, 150, 75},   {5, 0, 5, 150, 25}, {5.5, 0, 5, 150, 0},
        {0, 10, 4, 200, 200},  {5.9, 10, 4, 200, 200}, {8, 10, 4, 200, 120}, {10, 10, 4, 200, 40},
        {10.5, 10, 4, 200, 0}, {0, 6, 0, 255, 255},  {6, 6, 0, 255, 255}, {6.5, 6, 0, 255, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CShadowUI::AlphaAt(c.d, c.size, c.sharpness, c.darkness), c.expected)
            << "d=" << c.d << " size=" << c.size << " sharpness=" << c.sharpness;
}

// Null before the shadow window is made and after the parent is destroyed, as the tests below
// expect.
HWND ShadowOf(TestWindow& w) { return w.GetPaintManager().GetShadow()->GetWindow(); }

RECT RectOf(HWND hwnd) {
    RECT rc = {};
    ::GetWindowRect(hwnd, &rc);
    return rc;
}

TEST(Shadow, LayeredWindowFollowsItsParent) {
    TestWindow w(
        L"<Window showshadow=\"true\" shadowsize=\"6\" shadowsharpness=\"4\" shadowposition=\"2,3\" "
        L"shadowcolor=\"#FF102030\"><VerticalLayout/></Window>");
    ASSERT_NE(w.Open(200, 150, 300, 200), nullptr);
    ::UpdateWindow(w.GetHWND());
    Pump();
    CShadowUI* shadow = w.GetPaintManager().GetShadow();
    HWND hwnd = ShadowOf(w);
    ASSERT_NE(hwnd, nullptr);
    wchar_t cls[64] = {};
    ::GetClassNameW(hwnd, cls, 64);
    EXPECT_STREQ(cls, L"QuillShadowWnd");
    EXPECT_EQ(::GetWindowLongW(hwnd, GWL_EXSTYLE) & (WS_EX_LAYERED | WS_EX_TRANSPARENT),
              WS_EX_LAYERED | WS_EX_TRANSPARENT);
    EXPECT_EQ(::GetWindow(hwnd, GW_OWNER), w.GetHWND());
    EXPECT_TRUE(::IsWindowVisible(hwnd));
    EXPECT_EQ(shadow->GetStatus(), CShadowUI::kEnabled | CShadowUI::kVisible | CShadowUI::kParentVisible);
    EXPECT_GE(shadow->DrawCount(), 1u);

    // Parent at (200,150), 300 by 200; shadow size 6 and offset (2,3): left = 200 + 2 − 6 = 196,
    // top = 150 + 3 − 6 = 147, width = 300 + 2·6 = 312, height = 200 + 2·6 = 212.
    const RECT expected = {200 + 2 - 6, 150 + 3 - 6, 200 + 2 - 6 + 312, 150 + 3 - 6 + 212};
    RECT rc = RectOf(hwnd);
    EXPECT_EQ(rc.left, expected.left);
    EXPECT_EQ(rc.top, expected.top);
    EXPECT_EQ(rc.right, expected.right);
    EXPECT_EQ(rc.bottom, expected.bottom);

    ::SetWindowPos(w.GetHWND(), nullptr, 400, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    rc = RectOf(hwnd);
    // Moved to (400,300): left = 400 + 2 − 6 = 396, top = 300 + 3 − 6 = 297.
    EXPECT_EQ(rc.left, 400 - 4);
    EXPECT_EQ(rc.top, 300 - 3);

    // A smaller parent is drawn again at once.
    const unsigned draws = shadow->DrawCount();
    ::SetWindowPos(w.GetHWND(), nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_GT(shadow->DrawCount(), draws);
    // Width 200 + 2·6 = 212.
    EXPECT_EQ(RectOf(hwnd).right - RectOf(hwnd).left, 212);

    // 40 is outside the −35..35 range and is refused; size 10 makes the width 200 + 2·10 = 220.
    EXPECT_FALSE(shadow->SetSize(40));
    EXPECT_TRUE(shadow->SetSize(10));
    EXPECT_EQ(RectOf(hwnd).right - RectOf(hwnd).left, 220) << "a setter redraws a visible shadow";

    ::ShowWindow(w.GetHWND(), SW_HIDE);
    EXPECT_FALSE(::IsWindowVisible(hwnd));
    ::ShowWindow(w.GetHWND(), SW_SHOWNOACTIVATE);
    EXPECT_TRUE(::IsWindowVisible(hwnd));
    ::ShowWindow(w.GetHWND(), SW_MAXIMIZE);
    EXPECT_FALSE(::IsWindowVisible(hwnd)) << "no shadow around a maximised window";

    // Destroying the parent takes the shadow window with it and clears the shadow's handle.
    HWND parent = w.GetHWND();
    ::DestroyWindow(parent);
    EXPECT_FALSE(::IsWindow(hwnd));
    EXPECT_EQ(ShadowOf(w), nullptr);
}

// A shadow with neither a size nor an image draws nothing. Its window does
// not hold up the first paint: it is made right after that paint, and draws
// nothing; a setter that gives the shadow something to draw before that
// makes it at once, shown and drawn around the visible window.
TEST(Shadow, ShowShadowWithoutSizeGetsItsWindowAfterTheFirstPaint) {
    TestWindow w(L"<Window showshadow=\"true\"><VerticalLayout/></Window>");
    ASSERT_NE(w.Open(), nullptr);
    CShadowUI* shadow = w.GetPaintManager().GetShadow();
    // Open has not painted yet, so the window must not exist.
    EXPECT_EQ(ShadowOf(w), nullptr) << "not before the first paint";
    ::UpdateWindow(w.GetHWND());
    HWND after = ShadowOf(w);
    ASSERT_NE(after, nullptr) << "made after the first paint";
    EXPECT_EQ(::GetWindow(after, GW_OWNER), w.GetHWND());
    // Size 0 and no image: the window exists but nothing has been drawn.
    EXPECT_EQ(shadow->DrawCount(), 0u) << "and draws nothing";

    TestWindow sized(L"<Window showshadow=\"true\"><VerticalLayout/></Window>");
    ASSERT_NE(sized.Open(200, 150, 300, 200), nullptr);
    CShadowUI* early = sized.GetPaintManager().GetShadow();
    // Sharpness alone gives nothing to draw; the size set next does.
    ASSERT_TRUE(early->SetSharpness(4));
    EXPECT_EQ(ShadowOf(sized), nullptr) << "still nothing to draw";
    ASSERT_TRUE(early->SetSize(6));
    HWND hwnd = ShadowOf(sized);
    ASSERT_NE(hwnd, nullptr) << "a size: the window comes at once";
    EXPECT_EQ(::GetWindow(hwnd, GW_OWNER), sized.GetHWND());
    EXPECT_TRUE(::IsWindowVisible(hwnd));
    EXPECT_EQ(early->GetStatus(), CShadowUI::kEnabled | CShadowUI::kVisible | CShadowUI::kParentVisible);
    EXPECT_GE(early->DrawCount(), 1u);
    // No offset is set here, so left = 200 − 6 = 194 and width = 300 + 12 = 312.
    EXPECT_EQ(RectOf(hwnd).left, 200 - 6);
    EXPECT_EQ(RectOf(hwnd).right - RectOf(hwnd).left, 312);
    ::UpdateWindow(sized.GetHWND());
    EXPECT_EQ(ShadowOf(sized), hwnd) << "the first paint keeps it";

    TestWindow off(L"<Window showshadow=\"true\"><VerticalLayout/></Window>");
    ASSERT_NE(off.Open(), nullptr);
    // Turned off before the size is set, so neither the size nor the first paint makes a window.
    off.GetPaintManager().GetShadow()->ShowShadow(false);
    ASSERT_TRUE(off.GetPaintManager().GetShadow()->SetSize(6));
    ::UpdateWindow(off.GetHWND());
    EXPECT_EQ(ShadowOf(off), nullptr) << "a shadow turned off makes no window, sized or painted";

    // No showshadow attribute at all.
    TestWindow none(L"<Window><VerticalLayout/></Window>");
    ASSERT_NE(none.Open(), nullptr);
    ::UpdateWindow(none.GetHWND());
    EXPECT_EQ(ShadowOf(none), nullptr);
}

// A procedure put on the window after its shadow's filter: counts the
// messages and passes them on.
WNDPROC g_below = nullptr;
int g_seen = 0;
// Forwards each message to the procedure it replaced, the shadow's filter, so the window keeps
// working while the calls are counted.
LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    ++g_seen;
    return ::CallWindowProcW(g_below, hwnd, msg, wParam, lParam);
}

// The window's own shadow, destroyed while the window lives: the window's
// procedure is put back and the layered window goes; the window works on.
// When the window was subclassed again after the shadow, that procedure
// stays, and messages still reach the window's own procedure.
TEST(Shadow, ObjectGoneBeforeItsParentPutsTheProcedureBack) {
    TestWindow w(L"<Window><VerticalLayout/></Window>");
    ASSERT_NE(w.Open(100, 100, 300, 200), nullptr);
    HWND parent = w.GetHWND();
    // The window's procedure before any shadow subclasses it, to compare once the shadow is gone.
    const LONG_PTR own = ::GetWindowLongPtrW(parent, GWLP_WNDPROC);
    // A reference answer to compare against after the shadow is removed.
    const LRESULT hit = w.HitTest(150, 100);

    auto shadow = std::make_unique<CShadowUI>();
    shadow->ShowShadow(true);
    ASSERT_TRUE(shadow->SetSize(3));
    shadow->Create(&w.GetPaintManager());
    HWND hwnd = shadow->GetWindow();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_NE(::GetWindowLongPtrW(parent, GWLP_WNDPROC), own) << "the shadow filters the window's messages";
    ::SetWindowPos(parent, nullptr, 150, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Size 3 and no offset: left = 150 − 3.
    EXPECT_EQ(RectOf(hwnd).left, 150 - 3) << "the shadow follows its window";
    shadow.reset();
    EXPECT_EQ(::GetWindowLongPtrW(parent, GWLP_WNDPROC), own) << "the window's procedure is back";
    EXPECT_FALSE(::IsWindow(hwnd)) << "the shadow window is gone";
    ::SetWindowPos(parent, nullptr, 160, 130, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(w.HitTest(150, 100), hit);
    EXPECT_TRUE(::IsWindow(parent));

    // Subclassed again after the shadow: the later procedure stays on top.
    shadow = std::make_unique<CShadowUI>();
    shadow->ShowShadow(true);
    ASSERT_TRUE(shadow->SetSize(3));
    shadow->Create(&w.GetPaintManager());
    hwnd = shadow->GetWindow();
    ASSERT_NE(hwnd, nullptr);
    // g_below keeps the shadow's filter, which CountingProc calls on to.
    g_below = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingProc)));
    shadow.reset();
    // The shadow's procedure is not on top, so destroying the shadow leaves CountingProc in place.
    EXPECT_EQ(::GetWindowLongPtrW(parent, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&CountingProc));
    EXPECT_FALSE(::IsWindow(hwnd));
    g_seen = 0;
    ::SetWindowPos(parent, nullptr, 170, 140, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(w.HitTest(150, 100), hit) << "messages reach the window's own procedure";
    // A non-zero count shows the move's messages went through CountingProc.
    EXPECT_GT(g_seen, 0);
    ::DestroyWindow(parent);
    EXPECT_FALSE(::IsWindow(parent));
}

}  // namespace
