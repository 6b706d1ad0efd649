// The skinned window base: hit-testing, min/max info, the rounded region,
// system commands and caption buttons, the default-key filter, the message map
// and the failure box of a skin that cannot be loaded.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tests/uiwindow/testwindow.h"

namespace {

using namespace SkinUI;
using uiwindowtest::Pump;
using uiwindowtest::TestWindow;

// 300 x 200: a caption band of 40 over a plain control, a clickable control
// and a panel (not a layout) holding a plain control; the body below.
const wchar_t kCaptionLayout[] =
    L"<Window caption=\"0,0,0,40\" sizebox=\"4,4,4,4\" %EXTRA%>"
    L"<VerticalLayout name=\"root\">"
    L"  <HorizontalLayout name=\"band\" height=\"40\">"
    L"    <Control name=\"plain\" width=\"100\"/>"
    L"    <Clicky name=\"clicky\" width=\"100\"/>"
    L"    <Panel name=\"panel\" width=\"100\"><Control name=\"inpanel\"/></Panel>"
    L"  </HorizontalLayout>"
    L"  <Control name=\"body\"/>"
    L"</VerticalLayout></Window>";

// Replaces the 7-character %EXTRA% placeholder with extra Window attributes; an empty extra leaves
// only a stray space in the tag.
std::wstring Layout(const std::wstring& extra) {
    std::wstring text = kCaptionLayout;
    text.replace(text.find(L"%EXTRA%"), 7, extra);
    return text;
}

// A window that records, in its set-up (OnInitWindow), whether the first
// page's images were decoding ahead already, and may change its DPI there.
class SetUpWindow : public TestWindow {
public:
    SetUpWindow(std::wstring layout, int dpi) : TestWindow(std::move(layout)), dpi_(dpi) {}
    void OnInitWindow() override {
        // Read before the DPI change, so it shows what started before OnInitWindow ran.
        aheadInSetUp = GetPaintManager().AheadCount();
        if (dpi_) GetPaintManager().SetDpi(dpi_);
        aheadAfterDpi = GetPaintManager().AheadCount();
    }
    size_t aheadInSetUp = 0;
    size_t aheadAfterDpi = 0;

private:
    int dpi_;
};

// The shown page's images start decoding before the window's own set-up, so
// that the worker runs while the window is set up and shown; the hidden
// page's image is not asked for. A set-up that changes the scale drops them,
// and they start again for the new scale once the set-up is done.
TEST(WindowImpl, ShownImagesDecodeAheadFromBeforeTheSetUp) {
    // TabLayout shows page 0, so a.png is the one image to decode ahead; hidden.png belongs to the
    // hidden page.
    const std::wstring layout =
        L"<Window><TabLayout selectedid=\"0\">"
        L"<Control bkimage=\"a.png\"/><Control bkimage=\"hidden.png\"/></TabLayout></Window>";
    struct Case {
        const char* what;
        int dpi;
        size_t afterDpi;
    };
    // Setting 96 again keeps the count at 1, which shows that only a real change of scale drops
    // the work; 144 drops it to 0.
    for (const Case& c : {Case{"no DPI in the set-up", 0, 1u}, Case{"the DPI it has, set again", 96, 1u},
                          Case{"another scale in the set-up", 144, 0u}}) {
        SCOPED_TRACE(c.what);
        SetUpWindow w(layout, c.dpi);
        ASSERT_NE(w.Open(), nullptr);
        EXPECT_EQ(w.aheadInSetUp, 1u) << "started before the set-up";
        EXPECT_EQ(w.aheadAfterDpi, c.afterDpi);
        // In every case one decode is pending again once Open returns.
        EXPECT_EQ(w.GetPaintManager().AheadCount(), 1u) << "held for the first paint";
        ::DestroyWindow(w.GetHWND());
    }
}

TEST(WindowImpl, HitTestOfSizeBoxCaptionAndControls) {
    TestWindow w(Layout(L""));
    // A 300 x 200 window with a 4-pixel size box on each side and a 40-pixel caption. Across the
    // band, x 0..99 is plain, 100..199 clicky and 200..299 the panel.
    ASSERT_NE(w.Open(100, 100, 300, 200), nullptr);
    ::UpdateWindow(w.GetHWND());
    struct Case {
        int x, y;
        LRESULT expected;
        const char* what;
    };
    // Client coordinates. A point within 4 pixels of an edge hits the size box before any control,
    // so (150, 2) over clicky gives HTTOP. The caption bottom of 40 is exclusive, so row 39 is the
    // last caption row.
    const Case cases[] = {
        {1, 1, HTTOPLEFT, "top-left corner of the size box"},
        {150, 2, HTTOP, "top edge"},
        {298, 1, HTTOPRIGHT, "top-right corner"},
        {1, 100, HTLEFT, "left edge"},
        {298, 100, HTRIGHT, "right edge"},
        {1, 198, HTBOTTOMLEFT, "bottom-left"},
        {150, 198, HTBOTTOM, "bottom edge"},
        {298, 198, HTBOTTOMRIGHT, "bottom-right"},
        {50, 20, HTCAPTION, "caption over a plain control in a layout"},
        {150, 20, HTCLIENT, "caption over a control that takes the mouse"},
        {250, 20, HTCLIENT, "caption over a plain control inside a non-layout container"},
        {50, 39, HTCAPTION, "last caption row"},
        {50, 40, HTCLIENT, "first row below the caption"},
        {50, 120, HTCLIENT, "body"},
    };
    for (const Case& c : cases) EXPECT_EQ(w.HitTest(c.x, c.y), c.expected) << c.what;

    // Maximised: no size box; the caption still drags.
    ::ShowWindow(w.GetHWND(), SW_MAXIMIZE);
    // (1, 1) now lies in the caption band over plain instead of the corner.
    EXPECT_EQ(w.HitTest(1, 1), HTCAPTION);
    // (1, 100) in the body is client, not the left edge.
    EXPECT_EQ(w.HitTest(1, 100), HTCLIENT);
}

TEST(WindowImpl, CaptionMarginsAndScaledBottom) {
    // caption="20,0,30,40" acts as left margin 20, right margin 30 and bottom 40, so on a 300-wide
    // window the caption spans x 20..269.
    TestWindow w(L"<Window caption=\"20,0,30,40\"><VerticalLayout><Control/></VerticalLayout></Window>");
    ASSERT_NE(w.Open(50, 50, 300, 200), nullptr);
    ::UpdateWindow(w.GetHWND());
    EXPECT_EQ(w.HitTest(19, 10), HTCLIENT) << "left of the caption";
    EXPECT_EQ(w.HitTest(20, 10), HTCAPTION);
    EXPECT_EQ(w.HitTest(269, 10), HTCAPTION);
    EXPECT_EQ(w.HitTest(270, 10), HTCLIENT) << "right margin";
    EXPECT_EQ(w.HitTest(100, 45), HTCLIENT);
    w.GetPaintManager().SetDpi(120);  // 125 %: the bottom becomes 50, the margins stay
    ::UpdateWindow(w.GetHWND());
    // 45 now lies inside the scaled bottom of 50.
    EXPECT_EQ(w.HitTest(100, 45), HTCAPTION);
    EXPECT_EQ(w.HitTest(100, 50), HTCLIENT);
    EXPECT_EQ(w.HitTest(19, 10), HTCLIENT);

    TestWindow full(L"<Window caption=\"0,0,0,-1\"><VerticalLayout><Control/></VerticalLayout></Window>");
    ASSERT_NE(full.Open(50, 50, 300, 200), nullptr);
    ::UpdateWindow(full.GetHWND());
    EXPECT_EQ(full.HitTest(150, 190), HTCAPTION) << "-1: the whole height";
}

TEST(WindowImpl, MinMaxInfoFromTheSkinAndTheWorkArea) {
    // A maxinfo height of 0 falls back to the work-area height, as the checks below show.
    TestWindow w(L"<Window mininfo=\"300,200\" maxinfo=\"800,0\"><VerticalLayout/></Window>");
    ASSERT_NE(w.Open(), nullptr);
    MONITORINFO mi = {sizeof(mi)};
    ::GetMonitorInfoW(::MonitorFromWindow(w.GetHWND(), MONITOR_DEFAULTTOPRIMARY), &mi);
    MINMAXINFO info = {};
    w.Send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 300);
    EXPECT_EQ(info.ptMinTrackSize.y, 200);
    EXPECT_EQ(info.ptMaxTrackSize.x, 800);
    EXPECT_EQ(info.ptMaxTrackSize.y, mi.rcWork.bottom - mi.rcWork.top);
    EXPECT_EQ(info.ptMaxSize.x, mi.rcWork.right - mi.rcWork.left);
    EXPECT_EQ(info.ptMaxPosition.x, mi.rcWork.left);
    // 144 DPI is 150 %, so the minimum width 300 becomes 450.
    w.GetPaintManager().SetDpi(144);
    w.Send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 450) << "the minimum is scaled";
    EXPECT_EQ(info.ptMaxTrackSize.x, 800) << "the maximum is not";
}

TEST(WindowImpl, RoundCornerGivesARoundedRegion) {
    // A 20,20 corner on a 200 x 100 window cuts the corner pixels, while the midpoints of the
    // edges stay inside.
    TestWindow round(L"<Window roundcorner=\"20,20\"><VerticalLayout/></Window>");
    ASSERT_NE(round.Open(10, 10, 200, 100), nullptr);
    // GetWindowRgn copies into a region the caller supplies, so an empty one is created first.
    nq::unique_hrgn region(::CreateRectRgn(0, 0, 0, 0));
    ASSERT_NE(::GetWindowRgn(round.GetHWND(), region.get()), ERROR);
    EXPECT_FALSE(::PtInRegion(region.get(), 0, 0)) << "the corner is cut";
    EXPECT_FALSE(::PtInRegion(region.get(), 199, 99));
    EXPECT_TRUE(::PtInRegion(region.get(), 100, 50));
    EXPECT_TRUE(::PtInRegion(region.get(), 100, 0));
    EXPECT_TRUE(::PtInRegion(region.get(), 199, 50));

    TestWindow square(L"<Window><VerticalLayout/></Window>");
    ASSERT_NE(square.Open(10, 10, 200, 100), nullptr);
    EXPECT_EQ(::GetWindowRgn(square.GetHWND(), region.get()), ERROR) << "no corner, no region";
}

TEST(WindowImpl, SysCommandsAndCaptionButtons) {
    TestWindow w(
        L"<Window><HorizontalLayout><Clicky name=\"maxbtn\"/><Clicky name=\"restorebtn\" visible=\"false\"/>"
        L"<Clicky name=\"closebtn\"/><Clicky name=\"other\"/></HorizontalLayout></Window>");
    ASSERT_NE(w.Open(), nullptr);
    CPaintManagerUI& pm = w.GetPaintManager();
    CControlUI* maxbtn = pm.FindControl(std::wstring(L"maxbtn"));
    CControlUI* restorebtn = pm.FindControl(std::wstring(L"restorebtn"));
    ASSERT_TRUE(maxbtn && restorebtn);

    // Clicking maxbtn maximises the window and swaps which of the two buttons is visible;
    // restorebtn reverses both.
    pm.SendNotify(maxbtn, L"click");
    EXPECT_TRUE(::IsZoomed(w.GetHWND()));
    EXPECT_FALSE(maxbtn->IsVisible());
    EXPECT_TRUE(restorebtn->IsVisible());
    pm.SendNotify(restorebtn, L"click");
    EXPECT_FALSE(::IsZoomed(w.GetHWND()));
    EXPECT_TRUE(maxbtn->IsVisible());
    EXPECT_FALSE(restorebtn->IsVisible());

    pm.SendNotify(pm.FindControl(std::wstring(L"other")), L"click");
    Pump();
    EXPECT_TRUE(w.closes.empty()) << "an unnamed button closes nothing";
    // Sent synchronously, so WM_CLOSE has been handled and the window is gone by the next check.
    w.Send(WM_SYSCOMMAND, SC_CLOSE);
    ASSERT_EQ(w.closes.size(), 1u) << "SC_CLOSE is sent on as WM_CLOSE";
    EXPECT_EQ(w.GetHWND(), nullptr);

    TestWindow closing(L"<Window><HorizontalLayout><Clicky name=\"closebtn\"/></HorizontalLayout></Window>");
    ASSERT_NE(closing.Open(), nullptr);
    // The closebtn click posts the close instead of sending it, so nothing happens until Pump runs
    // the queue.
    closing.GetPaintManager().SendNotify(closing.GetPaintManager().FindControl(std::wstring(L"closebtn")), L"click");
    EXPECT_TRUE(closing.closes.empty()) << "posted";
    Pump();
    ASSERT_EQ(closing.closes.size(), 1u);
    EXPECT_EQ(closing.closes[0], 1u);
}

TEST(WindowImpl, DefaultKeyFilterLeavesTheKeyUnhandled) {
    // MessageHandler is called without opening a window. Escape on WM_KEYDOWN returns 1, yet
    // handled stays false in every case, so the key still travels on.
    TestWindow w(L"<Window><VerticalLayout/></Window>");
    struct Case {
        UINT msg;
        WPARAM key;
        LRESULT expected;
    };
    const Case cases[] = {
        {WM_KEYDOWN, VK_ESCAPE, 1}, {WM_KEYDOWN, VK_RETURN, 0}, {WM_KEYDOWN, VK_SPACE, 0}, {WM_KEYUP, VK_ESCAPE, 0}};
    for (const Case& c : cases) {
        bool handled = false;
        EXPECT_EQ(w.MessageHandler(c.msg, c.key, 0, handled), c.expected) << c.key;
        EXPECT_FALSE(handled);
    }
}

TEST(WindowImpl, NcMessagesAndDestructionUnhookTheWindow) {
    TestWindow w(L"<Window><VerticalLayout/></Window>");
    HWND hwnd = w.Open();
    ASSERT_NE(hwnd, nullptr);
    // WM_NCACTIVATE returns TRUE for deactivation and FALSE for activation.
    EXPECT_EQ(w.Send(WM_NCACTIVATE, FALSE), TRUE);
    EXPECT_EQ(w.Send(WM_NCACTIVATE, TRUE), FALSE);
    RECT rc = {0, 0, 300, 200};
    // Returning 0 leaves the whole rectangle as client area, so the client is 300 wide.
    EXPECT_EQ(w.Send(WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&rc)), 0);
    RECT client = {};
    ::GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 300) << "no frame";
    // WS_CAPTION is off and WS_CLIPCHILDREN is on.
    EXPECT_EQ(::GetWindowLongW(hwnd, GWL_STYLE) & (WS_CAPTION | WS_CLIPCHILDREN), WS_CLIPCHILDREN);

    ::DestroyWindow(hwnd);
    EXPECT_EQ(w.destroyedHwnd, hwnd);
    // False because destruction already removed the window as notifier and as pre-message filter.
    EXPECT_FALSE(w.GetPaintManager().RemoveNotifier(&w)) << "already removed";
    EXPECT_FALSE(w.GetPaintManager().RemovePreMessageFilter(&w));
}

// The manager lets the window go at its last message (DC given back, no
// longer a live manager), also when the window's own OnDestroy handles
// WM_DESTROY and the manager never sees that one.
TEST(WindowImpl, DestroyedWindowsManagerHoldsNoWindowNorDc) {
    class KeepsDestroy : public TestWindow {
    public:
        KeepsDestroy() : TestWindow(L"<Window><VerticalLayout/></Window>") {}
        LRESULT OnDestroy(UINT, WPARAM, LPARAM, bool& handled) override {
            // With keep set, the window handles WM_DESTROY itself, so the manager never receives
            // it.
            handled = keep;
            return 0;
        }
        bool keep = false;
    };
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "OnDestroy handles WM_DESTROY" : "OnDestroy passes it on");
        KeepsDestroy w;
        w.keep = keep;
        ASSERT_NE(w.Open(), nullptr);
        CPaintManagerUI& pm = w.GetPaintManager();
        ASSERT_NE(pm.GetPaintDC(), nullptr);
        ::DestroyWindow(w.GetHWND());
        const auto& live = CPaintManagerUI::GetManagers();
        // The manager is no longer in the live list after destruction, in both cases.
        EXPECT_EQ(std::find(live.begin(), live.end(), &pm), live.end());
        EXPECT_EQ(pm.GetPaintWindow(), nullptr);
        EXPECT_EQ(pm.GetPaintDC(), nullptr);
    }
}

// --- the message map -------------------------------------------------------------

class MapWindow : public TestWindow {
public:
    MapWindow() : TestWindow(L"<Window><VerticalLayout/></Window>") {}
    // Overrides the base's virtual click slot, which the base table's click row calls.
    void OnClick(NotifyMessage& msg) override { calls.push_back(L"OnClick " + msg.pSender->GetName()); }
    void OnSpecial(NotifyMessage& msg) { calls.push_back(L"OnSpecial " + msg.pSender->GetName()); }
    void OnAnyHover(NotifyMessage&) { calls.push_back(L"OnAnyHover first"); }
    void OnAnyHoverLast(NotifyMessage&) { calls.push_back(L"OnAnyHover last"); }
    void OnParams(WPARAM wParam, LPARAM lParam) {
        calls.push_back(L"OnParams " + std::to_wstring(wParam) + L"," + std::to_wstring(lParam));
    }
    void OnTimer(NotifyMessage&) override { calls.push_back(L"OnTimer"); }
    std::vector<std::wstring> calls;
    SKINUI_DECLARE_MESSAGE_MAP()
};

// Two type-only rows for mouseenter in one table; the test expects the later one to run.
SKINUI_BEGIN_MESSAGE_MAP(MapWindow, WindowImplBase)
    SKINUI_ON_MSGTYPE(L"mouseenter", &MapWindow::OnAnyHover)
    SKINUI_ON_CLICK_CTRNAME(L"special", &MapWindow::OnSpecial)
    SKINUI_ON_MSGTYPE(L"mouseenter", &MapWindow::OnAnyHoverLast)
    SKINUI_ON_PARAMS(L"return", L"edit", &MapWindow::OnParams)
SKINUI_END_MESSAGE_MAP()

class SubPump : public CNotifyPump {
public:
    void OnClick(NotifyMessage& msg) { calls.push_back(L"sub " + msg.pSender->GetName()); }
    std::vector<std::wstring> calls;
    SKINUI_DECLARE_MESSAGE_MAP()
};

SKINUI_BEGIN_MESSAGE_MAP(SubPump, CNotifyPump)
    SKINUI_ON_MSGTYPE(L"click", &SubPump::OnClick)
SKINUI_END_MESSAGE_MAP()

TEST(NotifyPump, RowsByNameThenByTypeThenTheBaseTable) {
    MapWindow w;
    CControlUI special, plain, edit, page;
    special.SetName(L"special");
    plain.SetName(L"plain");
    edit.SetName(L"edit");
    page.SetName(L"inpage");
    // The control belongs to the virtual window "page", whose pump is registered below.
    page.SetVirtualWnd(L"page");
    SubPump sub;
    EXPECT_TRUE(w.AddVirtualWindow(L"page", &sub));
    // A second registration under a taken name fails.
    EXPECT_FALSE(w.AddVirtualWindow(L"page", &sub)) << "a name is taken once";

    struct Case {
        const wchar_t* type;
        CControlUI* sender;
        WPARAM wParam;
        const wchar_t* expected;  // "" = nothing ran
    };
    const Case cases[] = {
        {L"click", &special, 0, L"OnSpecial special"},
        {L"click", &plain, 0, L"OnClick plain"},             // the base table's row, virtual slot
        {L"mouseenter", &plain, 0, L"OnAnyHover last"},      // the last type-only row of a table
        {L"return", &edit, 5, L"OnParams 5,9"},
        {L"return", &plain, 0, L""},                         // the named row only
        {L"timer", &plain, 0, L"OnTimer"},
        {L"itemclick", &plain, 0, L""},
    };
    for (const Case& c : cases) {
        w.calls.clear();
        NotifyMessage msg;
        msg.sType = c.type;
        msg.pSender = c.sender;
        msg.wParam = c.wParam;
        // The same lParam of 9 in every case lets the OnParams row show that both parameters pass
        // through ("5,9").
        msg.lParam = 9;
        w.Notify(msg);
        // Only the last call is compared; the size check below makes sure no second handler also
        // ran.
        const std::wstring got = w.calls.empty() ? L"" : w.calls.back();
        EXPECT_EQ(got, c.expected) << testutil::WideToUtf8(c.type);
        EXPECT_LE(w.calls.size(), 1u);
    }

    // A virtual window's notification goes to its pump first.
    NotifyMessage msg;
    msg.sType = L"click";
    msg.pSender = &page;
    // Set by hand here; routing to the sub-pump goes by this field.
    msg.sVirtualWnd = L"page";
    w.calls.clear();
    w.Notify(msg);
    ASSERT_EQ(sub.calls.size(), 1u);
    EXPECT_EQ(sub.calls[0], L"sub inpage");
    EXPECT_TRUE(w.calls.empty());
    // After removal the same message falls to MapWindow's table and reaches the base OnClick.
    EXPECT_TRUE(w.RemoveVirtualWindow(L"page"));
    w.Notify(msg);
    EXPECT_EQ(sub.calls.size(), 1u);
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0], L"OnClick inpage");

    msg.pSender = nullptr;  // no sender: not dispatched
    w.calls.clear();
    w.Notify(msg);
    EXPECT_TRUE(w.calls.empty());
}

// --- a skin that cannot be loaded -------------------------------------------------

TEST(WindowImpl, UnloadableSkinShowsTheBoxAndEndsWithOne) {
    // Runs in a separate process because the failed load shows a box and then ends the process
    // with code 1.
    const std::wstring app = testutil::ExeDir() + L"\\skin_window_app.exe";
    testutil::Child child;
    ASSERT_TRUE(child.Start(L"\"" + app + L"\" --skin \"" + testutil::ExeDir() + L"\" --layout missing.xml"));
    HWND box = testutil::WaitForTopWindow(L"SkinUI", child.Pid(), 30000);
    ASSERT_NE(box, nullptr);
    // The box must contain the text LoadFailureText builds, which is checked directly for another
    // file name at the end.
    EXPECT_NE(testutil::DialogText(box).find(L"加载资源文件失败：missing.xml"), std::wstring::npos)
        << testutil::WideToUtf8(testutil::DialogText(box));
    EXPECT_TRUE(testutil::PressDialogButton(box, IDOK));
    ASSERT_TRUE(child.Wait(30000));
    EXPECT_EQ(child.ExitCode(), 1u);
    EXPECT_EQ(WindowImplBase::LoadFailureText(L"Layout/Layout.xml"), L"加载资源文件失败：Layout/Layout.xml");
}

}  // namespace
