// The standard controls on a paint manager without a window: state painting
// read back from a 32-bit DIB, the button's event sequences, option groups,
// the progress bar's fill and the self-sizing label.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tests/common/ziputil.h"
#include "tests/ui/uitree.h"
#include "ui/builder/uifactory.h"
#include "ui/control/uilayout.h"
#include "ui/controls/uibutton.h"
#include "ui/controls/uilabel.h"
#include "ui/controls/uioption.h"
#include "ui/controls/uiprogress.h"
#include "ui/controls/uiscrollbar.h"
#include "ui/core/uiskinfile.h"
#include "ui/render/uiimage.h"

namespace {

using namespace SkinUI;
using uitest::Tree;

// Builds an opaque PNG of w x h pixels in one colour. The pixels are passed as RGBA, four bytes
// each, so 4 x 4 gives 64 bytes before encoding.
std::string SolidPng(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, 255});
    return ziputil::EncodePng(w, h, px);
}

// Four 10 x 10 frames side by side: red, green, blue, white.
std::string FramesPng() {
    // Each row takes its colour from colours[x / 10]. x = 0..9 is red, 10..19 green, 20..29 blue
    // and 30..39 white; for example, x = 25 gives index 2, which is blue.
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    std::vector<uint8_t> px;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 40; ++x) px.insert(px.end(), {colours[x / 10][0], colours[x / 10][1], colours[x / 10][2], 255});
    return ziputil::EncodePng(40, 10, px);
}

// The skin zip is built once, in a function-local static. Every test loads the same bytes, and the
// buffer stays alive for the whole process whatever the package does with the pointer. Most state
// images are 4 x 4 solids whose colours match the k* constants below. selected.png reads back as
// 0x00FFFF (kCyan) and fore.png as 0xFF00FF.
const std::string& ControlsSkin() {
    static const std::string bytes = ziputil::BuildZip({
        {"Image/normal.png", SolidPng(4, 4, 255, 0, 0)},
        {"Image/hot.png", SolidPng(4, 4, 0, 255, 0)},
        {"Image/pushed.png", SolidPng(4, 4, 0, 0, 255)},
        {"Image/focused.png", SolidPng(4, 4, 255, 255, 0)},
        {"Image/disabled.png", SolidPng(4, 4, 128, 128, 128)},
        {"Image/selected.png", SolidPng(4, 4, 0, 255, 255)},
        {"Image/fore.png", SolidPng(4, 4, 255, 0, 255)},
        {"Image/frames.png", FramesPng()},
    });
    return bytes;
}

// Each test starts with the skin package reset and then loaded from ControlsSkin in memory, and
// resets it again afterwards. No test sees the package state of another.
class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSkinPackage::Reset();
        const std::string& pkg = ControlsSkin();
        CSkinPackage::SetResourceZipMemory(pkg.data(), static_cast<DWORD>(pkg.size()), L"", 0);
    }
    void TearDown() override { CSkinPackage::Reset(); }
};

// Markup with apostrophes for attribute quotes, inside a Window element.
std::wstring Q(const std::wstring& xml) {
    // Every apostrophe becomes a double quote, so markup given to Q cannot hold a literal
    // apostrophe in its text. For example, <Button name='b'/> becomes <Window><Button
    // name="b"/></Window>.
    std::wstring s = xml;
    for (wchar_t& ch : s)
        if (ch == L'\'') ch = L'"';
    return L"<Window>" + s + L"</Window>";
}

// A 32-bit DIB in its own DC.
class Canvas {
public:
    // Creates a 32-bit DIB of w x h, keeps a pointer to its pixels, and selects it into a fresh
    // memory DC, so painting to dc() writes straight into bits_.
    Canvas(int w, int h) : w_(w) {
        BYTE* bits = nullptr;
        bmp_ = CreateDib32(nullptr, w, h, &bits);
        bits_ = reinterpret_cast<DWORD*>(bits);
        dc_.reset(::CreateCompatibleDC(nullptr));
        select_.reset(new nq::scoped_select(dc_.get(), bmp_.get()));
    }
    HDC dc() const { return dc_.get(); }
    // Reads one pixel as RGB. Pixels are addressed as row y times the width plus x.
    DWORD At(int x, int y) const {
        ::GdiFlush();
        // GdiFlush first, so any batched GDI drawing has reached the bits before the read. The
        // mask drops the top byte; for example, 0xFF00FF00 reads as 0x00FF00.
        return bits_[y * w_ + x] & 0xFFFFFF;
    }

private:
    int w_;
    // Members are destroyed in reverse order. select_ goes first, then bits_, then the DC, and the
    // bitmap last, so the bitmap is never deleted while still selected.
    nq::unique_hbitmap bmp_;
    nq::unique_hdc dc_;
    DWORD* bits_ = nullptr;
    std::unique_ptr<nq::scoped_select> select_;  // ends before the DC and the bitmap
};

// The notifications of named controls, as "type:sender" (and ":wParam" when
// asked); the layouts' own (mouse moves passed up to them) are left out.
class Recorder : public INotifyUI {
public:
    // With withParam set, each entry also carries the message's wParam, for example
    // "selectchanged:chk:1".
    explicit Recorder(bool withParam = false) : withParam_(withParam) {}
    void Notify(NotifyMessage& msg) override {
        // Window, size and focus notifications are dropped, and so is any message without a sender
        // or from a control with an empty name. The unnamed layouts in these trees therefore never
        // appear.
        if (msg.sType == L"windowinit" || msg.sType == L"windowsize" || msg.sType == L"setfocus" ||
            msg.sType == L"killfocus" || !msg.pSender || msg.pSender->GetName().empty())
            return;
        std::string s = testutil::WideToUtf8(msg.sType) + ":" +
                        testutil::WideToUtf8(msg.pSender->GetName());
        if (withParam_) s += ":" + std::to_string(msg.wParam);
        log.push_back(s);
    }
    std::vector<std::string> log;

private:
    bool withParam_;
};

// Builds an event for direct delivery to a control. chKey is the low 16 bits of wParam, so a key
// event carries the key both ways. The point (-1, -1) is the default where position does not
// matter.
ControlEvent MakeEvent(int type, CControlUI* control, POINT pt = {-1, -1}, WPARAM wParam = 0) {
    ControlEvent e;
    e.Type = type;
    e.pSender = control;
    e.ptMouse = pt;
    e.wParam = wParam;
    e.chKey = static_cast<WCHAR>(wParam);
    return e;
}

// Integer midpoint of the control's rectangle; 0,0,40,20 gives (20, 10).
POINT Centre(CControlUI* c) {
    const RECT& rc = c->GetPos();
    return POINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
}

// RGB values as Canvas::At returns them, each the colour of one solid image in the skin.
constexpr DWORD kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00, kGrey = 0x808080,
                kCyan = 0x00FFFF, kWhite = 0xFFFFFF;

// --- state painting ---------------------------------------------------------------------

TEST_F(ControlsTest, ButtonPaintsTheImageOfItsState) {
    // Each case pairs markup attributes and an optional state setup with the colour expected at
    // the button's centre.
    struct Case {
        const char* what;
        const wchar_t* attrs;
        std::function<void(Tree&, CButtonUI*)> setup;
        DWORD expect;
    };
    const wchar_t* all =
        L"normalimage='Image/normal.png' hotimage='Image/hot.png' pushedimage='Image/pushed.png' "
        L"focusedimage='Image/focused.png' disabledimage='Image/disabled.png'";
    // Hot is reached by a mouse-enter event at the centre, not by setting state directly.
    auto hot = [](Tree&, CButtonUI* b) {
        ControlEvent e = MakeEvent(UIEVENT_MOUSEENTER, b, Centre(b));
        b->Event(e);
    };
    // Enter, then press, so the button is hot and pushed together, and the expected blue shows
    // that pushed takes precedence.
    auto pushedHot = [](Tree&, CButtonUI* b) {
        ControlEvent enter = MakeEvent(UIEVENT_MOUSEENTER, b, Centre(b));
        b->Event(enter);
        ControlEvent down = MakeEvent(UIEVENT_BUTTONDOWN, b, Centre(b));
        b->Event(down);
    };
    auto focused = [](Tree& t, CButtonUI* b) { t.pm.SetFocus(b); };
    auto disabledHot = [](Tree&, CButtonUI* b) {
        // Hot and pushed are both set before disabling, so grey proves that disabled overrides
        // both.
        b->SetButtonState(UISTATE_HOT | UISTATE_PUSHED);
        b->SetEnabled(false);
    };
    const std::vector<Case> cases = {
        {"normal", all, nullptr, kRed},
        {"hot", all, hot, kGreen},
        {"pushed wins over hot", all, pushedHot, kBlue},
        {"focused", all, focused, kYellow},
        {"disabled wins over every other state", all, disabledHot, kGrey},
        {"a missing hot image falls back to the normal one", L"normalimage='Image/normal.png'", hot, kRed},
        {"a hot image that cannot be loaded falls back to the normal one",
         L"normalimage='Image/normal.png' hotimage='Image/none.png'", hot, kRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The button is the layout's only child, laid out at 40 x 20, so it covers the whole
        // canvas and (20, 10) lies on it.
        Tree t(Q(std::wstring(L"<HorizontalLayout><Button name='b' ") + c.attrs + L"/></HorizontalLayout>"));
        ASSERT_NE(t.root, nullptr) << testutil::WideToUtf8(t.buildError);
        t.Layout(40, 20);
        // GetInterface returns the control as a button; the result is checked for null before use.
        auto* b = static_cast<CButtonUI*>(t.Find(L"b")->GetInterface(L"Button"));
        ASSERT_NE(b, nullptr);
        // Cases with a null setup paint the button in its initial state.
        if (c.setup) c.setup(t, b);
        Canvas canvas(40, 20);
        t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
        // On failure the actual pixel is printed in hex for comparison with the k* constants.
        EXPECT_EQ(canvas.At(20, 10), c.expect) << std::hex << canvas.At(20, 10);
    }
}

TEST_F(ControlsTest, StateImageFramesBecomeTheStateImages) {
    struct Case {
        int count;
        const wchar_t* normal;
        const wchar_t* hot;
        const wchar_t* pushed;
        const wchar_t* disabled;
    };
    // The expected image strings: frame i of frames.png spans x from 10i to 10i + 10, so f2 is
    // source 20..30.
    const wchar_t* f0 = L"res='Image/frames.png' restype='' dest='0,0,0,0' source='0,0,10,10'";
    const wchar_t* f1 = L"res='Image/frames.png' restype='' dest='0,0,0,0' source='10,0,20,10'";
    const wchar_t* f2 = L"res='Image/frames.png' restype='' dest='0,0,0,0' source='20,0,30,10'";
    const wchar_t* f3 = L"res='Image/frames.png' restype='' dest='0,0,0,0' source='30,0,40,10'";
    // The frame width is the image width divided by the count.
    const wchar_t* half0 = L"res='Image/frames.png' restype='' dest='0,0,0,0' source='0,0,20,10'";
    const wchar_t* half1 = L"res='Image/frames.png' restype='' dest='0,0,0,0' source='20,0,40,10'";
    // With a count of 2 each frame is 40 / 2 = 20 wide. The first half becomes normal, the second
    // half serves both hot and pushed, and no disabled image is expected.
    const std::vector<Case> cases = {
        {4, f0, f1, f2, f3},
        {2, half0, half1, half1, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // statecount is built from the case's count, so the same markup covers both splits.
        Tree t(Q(L"<HorizontalLayout><Button name='b' stateimage='Image/frames.png' statecount='" +
                 std::to_wstring(c.count) + L"'/></HorizontalLayout>"));
        ASSERT_NE(t.root, nullptr);
        auto* b = static_cast<CButtonUI*>(t.Find(L"b")->GetInterface(L"Button"));
        t.Layout(40, 20);
        Canvas canvas(40, 20);
        // The image getters are checked only after a layout and a paint have run.
        t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
        EXPECT_EQ(b->GetNormalImage(), c.normal);
        EXPECT_EQ(b->GetHotImage(), c.hot);
        EXPECT_EQ(b->GetPushedImage(), c.pushed);
        EXPECT_EQ(b->GetDisabledImage(), c.disabled);
    }
    // Painted: frame 1 normally, frame 3 while pushed, frame 4 when disabled.
    Tree t(Q(L"<HorizontalLayout><Button name='b' stateimage='Image/frames.png' statecount='4'/></HorizontalLayout>"));
    auto* b = static_cast<CButtonUI*>(t.Find(L"b")->GetInterface(L"Button"));
    t.Layout(40, 20);
    Canvas canvas(40, 20);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
    // Frame 1 is red.
    EXPECT_EQ(canvas.At(20, 10), kRed);
    // The state is set directly, with no events; the repaint then shows frame 3, which is blue.
    b->SetButtonState(UISTATE_PUSHED);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
    EXPECT_EQ(canvas.At(20, 10), kBlue);
    // Disabled while still pushed; frame 4 (white) wins.
    b->SetEnabled(false);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
    EXPECT_EQ(canvas.At(20, 10), kWhite);
}

TEST_F(ControlsTest, SelectedOptionPaintsItsSelectedImage) {
    Tree t(Q(L"<HorizontalLayout><Option name='o' normalimage='Image/normal.png' hotimage='Image/hot.png' "
             L"selectedimage='Image/selected.png'/></HorizontalLayout>"));
    // An option is also reached through GetInterface, with the "Option" name.
    auto* o = static_cast<COptionUI*>(t.Find(L"o")->GetInterface(L"Option"));
    ASSERT_NE(o, nullptr);
    t.Layout(40, 20);
    Canvas canvas(40, 20);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
    // Unselected, it paints its normal image (red).
    EXPECT_EQ(canvas.At(20, 10), kRed);
    o->SetSelected(true);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
    // Selected, it paints selectedimage (cyan) rather than the normal one.
    EXPECT_EQ(canvas.At(20, 10), kCyan);
    // Hot while selected, without a selected-hot image: still the selected image.
    ControlEvent e = MakeEvent(UIEVENT_MOUSEENTER, o, Centre(o));
    // The mouse-enter makes the option hot while it stays selected.
    o->Event(e);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 20});
    EXPECT_EQ(canvas.At(20, 10), kCyan);
}

// --- button events ----------------------------------------------------------------------

TEST_F(ControlsTest, ButtonEventSequences) {
    // inside picks the event point: (20, 10) on the button or (80, 10) outside it. key becomes
    // wParam, and through it chKey.
    struct Step {
        int type;
        bool inside;
        WPARAM key;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> expect;
    };
    // Each case lists the events in order and the full notification log expected from them.
    const std::vector<Case> cases = {
        {"press and release inside: down, up, click",
         {{UIEVENT_BUTTONDOWN, true, 0}, {UIEVENT_BUTTONUP, true, 0}},
         {"buttondown:b", "buttonup:b", "click:b"}},
        {"press, move out, release: down and up but no click",
         {{UIEVENT_BUTTONDOWN, true, 0}, {UIEVENT_MOUSEMOVE, false, 0}, {UIEVENT_BUTTONUP, false, 0}},
         {"buttondown:b", "mousemove:b", "buttonup:b"}},
        {"press, out and back in, release: click",
         {{UIEVENT_BUTTONDOWN, true, 0}, {UIEVENT_MOUSEMOVE, false, 0}, {UIEVENT_MOUSEMOVE, true, 0},
          {UIEVENT_BUTTONUP, true, 0}},
         {"buttondown:b", "mousemove:b", "mousemove:b", "buttonup:b", "click:b"}},
        {"release without a press sends nothing", {{UIEVENT_BUTTONUP, true, 0}}, {}},
        {"enter and leave", {{UIEVENT_MOUSEENTER, true, 0}, {UIEVENT_MOUSELEAVE, false, 0}},
         {"mouseenter:b", "mouseleave:b"}},
        {"space activates, then keydown", {{UIEVENT_KEYDOWN, true, VK_SPACE}}, {"click:b", "keydown:b"}},
        {"return activates", {{UIEVENT_KEYDOWN, true, VK_RETURN}}, {"click:b", "keydown:b"}},
        {"other keys do not", {{UIEVENT_KEYDOWN, true, 'A'}}, {"keydown:b"}},
        {"right press and release: rclick",
         {{UIEVENT_RBUTTONDOWN, true, 0}, {UIEVENT_RBUTTONUP, true, 0}},
         {"rbuttondown:b", "rbuttonup:b", "rclick:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The button is 40 wide and the Control takes the remaining 60 of the 100-pixel row, so
        // (80, 10) falls outside the button.
        Tree t(Q(L"<HorizontalLayout><Button name='b' width='40'/><Control/></HorizontalLayout>"));
        ASSERT_NE(t.root, nullptr);
        t.Layout(100, 20);
        CControlUI* b = t.Find(L"b");
        // The recorder is added after layout, so each case's log holds only its own events.
        Recorder rec;
        t.pm.AddNotifier(&rec);
        for (const Step& s : c.steps) {
            // Events go straight to the button, even when the point lies outside it, as a captured
            // mouse would deliver them.
            ControlEvent e = MakeEvent(s.type, b, s.inside ? POINT{20, 10} : POINT{80, 10}, s.key);
            b->Event(e);
        }
        EXPECT_EQ(rec.log, c.expect);
        const UINT state = static_cast<CButtonUI*>(b)->GetButtonState();
        // Whatever the sequence, neither the pushed nor the captured bit may remain set
        // afterwards.
        EXPECT_EQ(state & (UISTATE_PUSHED | UISTATE_CAPTURED), 0u) << "pressed state left behind";
        // rec is declared after t and destroyed before it, so it is removed first and the manager
        // is never left holding a dangling notifier.
        t.pm.RemoveNotifier(&rec);
    }
}

TEST_F(ControlsTest, DisabledOrKeyboardInactiveButtonsDoNotClick) {
    Tree t(Q(L"<HorizontalLayout><Button name='off' enabled='false' width='40'/>"
             L"<Button name='nokeys' KeyboardActive='false' width='40'/></HorizontalLayout>"));
    t.Layout(80, 20);
    Recorder rec;
    t.pm.AddNotifier(&rec);
    CControlUI* off = t.Find(L"off");
    // A press and release on the disabled button; neither may add to the log.
    for (int type : {UIEVENT_BUTTONDOWN, UIEVENT_BUTTONUP}) {
        ControlEvent e = MakeEvent(type, off, POINT{20, 10});
        off->Event(e);
    }
    // Activate also refuses on a disabled control.
    EXPECT_FALSE(off->Activate());
    CControlUI* nokeys = t.Find(L"nokeys");
    ControlEvent key = MakeEvent(UIEVENT_KEYDOWN, nokeys, POINT{60, 10}, VK_SPACE);
    nokeys->Event(key);
    // Only the keydown of nokeys is logged. With KeyboardActive off, space does not click, and the
    // disabled button logged nothing at all.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"keydown:nokeys"}));
    t.pm.RemoveNotifier(&rec);
}

TEST_F(ControlsTest, ButtonSwitchesItsBoundTabLayout) {
    // bindtabindex='2' names the third page of the TabLayout called pages.
    Tree t(Q(L"<VerticalLayout><Button name='b' height='20' bindtablayoutname='pages' bindtabindex='2'/>"
             L"<TabLayout name='pages'><Control/><Control/><Control name='third'/></TabLayout></VerticalLayout>"));
    ASSERT_NE(t.root, nullptr);
    t.Layout(100, 100);
    auto* tab = static_cast<CTabLayoutUI*>(t.Find(L"pages")->GetInterface(L"TabLayout"));
    ASSERT_NE(tab, nullptr);
    // The tab starts on its first page.
    EXPECT_EQ(tab->GetCurSel(), 0);
    // Activating the button both returns true and moves the tab to page 2.
    EXPECT_TRUE(t.Find(L"b")->Activate());
    EXPECT_EQ(tab->GetCurSel(), 2);
}

// --- options ---------------------------------------------------------------------------

TEST_F(ControlsTest, OptionGroupKeepsOneSelected) {
    // a, b and c share group g, with a selected at first. solo has no group, and chk is a check
    // box; both sit outside g.
    Tree t(Q(L"<HorizontalLayout><Option name='a' group='g' selected='true'/><Option name='b' group='g'/>"
             L"<Option name='c' group='g'/><Option name='solo'/><CheckBox name='chk'/></HorizontalLayout>"));
    ASSERT_NE(t.root, nullptr);
    t.Layout(250, 20);
    // Looks up a control by name and casts it through the "Option" interface. Check boxes answer
    // to it too.
    auto opt = [&](const wchar_t* n) { return static_cast<COptionUI*>(t.Find(n)->GetInterface(L"Option")); };
    // The recorder logs wParam, which shows the check box's new state as 1 or 0.
    Recorder rec(true);
    t.pm.AddNotifier(&rec);

    // Clicking b: the previously selected a reports first, then b.
    EXPECT_TRUE(opt(L"b")->Activate());
    // One activation sends the click first, then selectchanged to the option that lost the
    // selection, then to the one that gained it.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"click:b:0", "selectchanged:a:0", "selectchanged:b:0"}));
    EXPECT_FALSE(opt(L"a")->IsSelected());
    EXPECT_TRUE(opt(L"b")->IsSelected());
    EXPECT_FALSE(opt(L"c")->IsSelected());

    // Clicking the selected option of a group keeps it selected, silently.
    rec.log.clear();
    // Reactivating the selected member clicks, but sends no selectchanged and leaves it selected.
    opt(L"b")->Activate();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"click:b:0"}));
    EXPECT_TRUE(opt(L"b")->IsSelected());

    // Selecting without notification changes the group silently.
    rec.log.clear();
    // The second argument false selects c without any notification. b is still deselected.
    opt(L"c")->SetSelected(true, false);
    EXPECT_TRUE(rec.log.empty());
    EXPECT_FALSE(opt(L"b")->IsSelected());
    // Both the IsSelected answer and the UISTATE_SELECTED bit in the button state are checked, so
    // the two must agree.
    EXPECT_EQ(opt(L"c")->GetButtonState() & UISTATE_SELECTED, static_cast<UINT>(UISTATE_SELECTED));
    EXPECT_EQ(opt(L"b")->GetButtonState() & UISTATE_SELECTED, 0u);

    // Without a group an option toggles; a check box reports its new state.
    rec.log.clear();
    // solo is activated twice, toggling on and off. Its selectchanged wParam stays 0 both times,
    // while chk's goes 1, then 0.
    opt(L"solo")->Activate();
    opt(L"solo")->Activate();
    opt(L"chk")->Activate();
    opt(L"chk")->Activate();
    EXPECT_EQ(rec.log, (std::vector<std::string>{"click:solo:0", "selectchanged:solo:0", "click:solo:0",
                                                 "selectchanged:solo:0", "click:chk:0", "selectchanged:chk:1",
                                                 "click:chk:0", "selectchanged:chk:0"}));
    // Toggling solo and chk did not disturb group g, where c remains selected.
    EXPECT_TRUE(opt(L"c")->IsSelected()) << "options outside the group leave it alone";
    t.pm.RemoveNotifier(&rec);
}

TEST_F(ControlsTest, RemovedOptionLeavesItsGroup) {
    // Both options join group g when the tree is built.
    Tree t(Q(L"<HorizontalLayout name='row'><Option name='a' group='g'/><Option name='b' group='g'/></HorizontalLayout>"));
    ASSERT_NE(t.root, nullptr);
    auto* row = static_cast<CContainerUI*>(t.Find(L"row")->GetInterface(L"Container"));
    ASSERT_NE(row, nullptr);
    ASSERT_NE(t.pm.GetOptionGroup(L"g"), nullptr);
    EXPECT_EQ(t.pm.GetOptionGroup(L"g")->size(), 2u);
    // Delayed destroy is turned off on the row before Remove, and the group is checked straight
    // after the removal.
    row->SetDelayedDestroy(false);
    row->Remove(t.Find(L"a"));
    const auto* group = t.pm.GetOptionGroup(L"g");
    // Either outcome passes: the group has disappeared, or it keeps one member.
    EXPECT_TRUE(group == nullptr || group->size() == 1u);
    // Selecting the remaining one walks only live members.
    static_cast<COptionUI*>(t.Find(L"b")->GetInterface(L"Option"))->SetSelected(true);
}

// --- progress ---------------------------------------------------------------------------

TEST_F(ControlsTest, ProgressFillAndModifier) {
    // fill is the expected fill rectangle relative to the control. modify is the fore-image
    // modifier string expected after a paint, empty when the fill is empty.
    struct Case {
        const char* what;
        const wchar_t* attrs;
        RECT fill;
        const wchar_t* modify;
    };
    // The progress is as wide as the 200-pixel column and 12 high. At value 25, a quarter, the
    // fill is 50 wide. Clamping: min 10, max 20, value 3 becomes 10, giving width 0, and value 99
    // becomes 20, giving the full 200. With min = max = 5 the range becomes 5..6, so value 5 gives
    // 0 and value 8 clamps to 6, giving 200. A vertical bar 40 high fills its bottom 10, from 30
    // to 40.
    const std::vector<Case> cases = {
        {"a quarter from the left", L"value='25'", {0, 0, 50, 12}, L"dest='0,0,50,12'"},
        {"cropped instead of stretched", L"value='25' isstretchfore='false'", {0, 0, 50, 12},
         L"dest='0,0,50,12' source='0,0,50,12'"},
        {"value below the minimum is the minimum", L"min='10' max='20' value='3'", {0, 0, 0, 12}, L""},
        {"value above the maximum is the maximum", L"min='10' max='20' value='99'", {0, 0, 200, 12},
         L"dest='0,0,200,12'"},
        {"min equal to max acts as max = min + 1 (empty)", L"min='5' max='5' value='5'", {0, 0, 0, 12}, L""},
        {"min equal to max acts as max = min + 1 (full)", L"min='5' max='5' value='8'", {0, 0, 200, 12},
         L"dest='0,0,200,12'"},
        {"max below min acts as max = min + 1", L"min='7' max='2' value='7'", {0, 0, 0, 12}, L""},
        {"vertical grows from the bottom", L"hor='false' height='40' value='25'", {0, 30, 200, 40},
         L"dest='0,30,200,40'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t(Q(std::wstring(L"<VerticalLayout><Progress name='p' foreimage='Image/fore.png' ") + c.attrs +
                 L"/><Control/></VerticalLayout>"));
        ASSERT_NE(t.root, nullptr);
        t.Layout(200, 100);
        auto* p = static_cast<CProgressUI*>(t.Find(L"p")->GetInterface(L"Progress"));
        ASSERT_NE(p, nullptr);
        const RECT fill = p->GetFillRect();
        EXPECT_TRUE(EqualRect(&fill, &c.fill)) << uitest::RectText(fill);
        Canvas canvas(200, 100);
        t.pm.PaintTo(canvas.dc(), RECT{0, 0, 200, 100});
        EXPECT_EQ(p->GetForeImageModify(), c.modify);
        // When the fill is not empty, the pixel one inside its bottom-left corner must show the
        // magenta fore image.
        if (c.fill.right > c.fill.left) {
            const RECT& pos = p->GetPos();
            EXPECT_EQ(canvas.At(pos.left + c.fill.left + 1, pos.top + c.fill.bottom - 1), 0xFF00FFu)
                << "the fill is painted";
        }
    }
}

// At 150 % the modifier is written in unscaled pixels: the drawing scales it again.
TEST_F(ControlsTest, ProgressModifierIsUnscaled) {
    // The tree is built at 144 DPI, 150 %.
    Tree t(Q(L"<VerticalLayout><Progress name='p' foreimage='Image/fore.png' value='25'/><Control/></VerticalLayout>"),
           144);
    ASSERT_NE(t.root, nullptr);
    t.Layout(300, 150);
    auto* p = static_cast<CProgressUI*>(t.Find(L"p")->GetInterface(L"Progress"));
    const RECT fill = p->GetFillRect();
    // A quarter of the 300-pixel row is 75. The height is 12 * 1.5 = 18.
    const RECT expect = {0, 0, 75, 18};
    EXPECT_TRUE(EqualRect(&fill, &expect)) << uitest::RectText(fill);
    // The modifier divides back by 1.5: 75 becomes 50 and 18 becomes 12.
    EXPECT_EQ(p->MakeForeImageModify(), L"dest='0,0,50,12'");
    Canvas canvas(300, 150);
    t.pm.PaintTo(canvas.dc(), RECT{0, 0, 300, 150});
    // x = 73 lies inside the scaled fill of 75; x = 78 lies past it.
    EXPECT_EQ(canvas.At(73, 9), 0xFF00FFu) << "filled up to the scaled width";
    EXPECT_NE(canvas.At(78, 9), 0xFF00FFu) << "and no further";
}

TEST_F(ControlsTest, ProgressDefaultsAndPercentText) {
    Tree t(Q(L"<VerticalLayout><Progress name='p' showtext='true' min='0' max='3' value='1'/><Control/></VerticalLayout>"));
    ASSERT_NE(t.root, nullptr);
    t.Layout(200, 100);
    auto* p = static_cast<CProgressUI*>(t.Find(L"p")->GetInterface(L"Progress"));
    // No height is given in the markup, so 12 is the progress's own default, and the text is
    // centred on a single line.
    EXPECT_EQ(p->GetFixedHeight(), 12);
    EXPECT_EQ(p->GetTextStyle(), static_cast<UINT>(DT_CENTER | DT_SINGLELINE));
    // 1 of 0..3 is 33.3 %, shown as 33%.
    EXPECT_EQ(p->GetText(), L"33%");
    p->SetProgressValue(3);
    EXPECT_EQ(p->GetText(), L"100%");
    // With min 0, max 0 acts as 1, and value 3 clamps to 1, so the text reads 100%.
    p->SetMaxValue(0);  // max below min + 1: one step, value clamped to it
    EXPECT_EQ(p->GetText(), L"100%");
    // Whole percent, an exact half to the even neighbour.
    struct Case {
        int min, max, value;
        const wchar_t* text;
    } cases[] = {
        {0, 8, 1, L"12%"},   {0, 8, 3, L"38%"},   {0, 200, 1, L"0%"},     {0, 200, 3, L"2%"},
        {0, 3, 2, L"67%"},   {-50, 50, 0, L"50%"}, {0, 1000, 999, L"100%"}, {0, 1000, 994, L"99%"},
        {0, 2000000000, 1999999999, L"100%"},
    };
    for (const Case& c : cases) {
        p->SetMinValue(c.min);
        p->SetMaxValue(c.max);
        p->SetProgressValue(c.value);
        EXPECT_EQ(p->GetText(), c.text) << c.min << ".." << c.max << " at " << c.value;
    }
}

// --- label ---------------------------------------------------------------------------------

TEST_F(ControlsTest, LabelAutoCalcWidthMeasuresItsText) {
    // Mixed Latin and CJK text, with 5 pixels of left padding and 7 of right.
    Tree t(Q(L"<HorizontalLayout><Label name='l' text='Contoso 翻译' autocalcwidth='true' textpadding='5,0,7,0'/>"
             L"<Control name='rest'/></HorizontalLayout>"));
    ASSERT_NE(t.root, nullptr);
    t.Layout(400, 30);
    // The same text measured directly with the default font.
    nq::unique_hdc dc(::CreateCompatibleDC(nullptr));
    SIZE ext = {};
    const std::wstring text = L"Contoso 翻译";
    {
        // The default font, index -1, is selected into a scratch DC only for the measurement and
        // released before the DC goes away.
        const nq::scoped_select font(dc.get(), t.pm.GetFont(-1));
        ::GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &ext);
    }
    // This guards against a zero or tiny measurement that would make the width check meaningless.
    ASSERT_GT(ext.cx, 20);
    const RECT label = t.Pos(L"l");
    // The expected width is the text plus 5 + 7 padding, allowing one pixel either way.
    EXPECT_NEAR(label.right - label.left, ext.cx + 12, 1);
    // The next sibling starts exactly where the measured label ends.
    EXPECT_EQ(t.Pos(L"rest").left, label.right);

    // A longer text widens it at the next layout.
    t.Find(L"l")->SetText(text + text);
    t.Layout(400, 30);
    const RECT wider = t.Pos(L"l");
    EXPECT_GT(wider.right - wider.left, label.right - label.left + ext.cx / 2);
}

// The drawing layer draws plain text: an HTML label draws its text without the tags.
TEST_F(ControlsTest, HtmlLabelDrawsItsTextWithoutTags) {
    auto paint = [](const wchar_t* attrs) {
        // Opaque black text, so the drawn glyphs differ clearly from the white background.
        Tree t(Q(std::wstring(L"<HorizontalLayout><Label textcolor='#FF000000' ") + attrs + L"/></HorizontalLayout>"));
        t.Layout(200, 24);
        Canvas canvas(200, 24);
        ::PatBlt(canvas.dc(), 0, 0, 200, 24, WHITENESS);
        t.pm.PaintTo(canvas.dc(), RECT{0, 0, 200, 24});
        std::vector<DWORD> px;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 200; ++x) px.push_back(canvas.At(x, y));
        return px;
    };
    const auto plain = paint(L"text='Contoso'");
    // The bold tags are dropped and the escaped italic tags are removed as markup, so the pixels
    // match plain "Contoso".
    EXPECT_EQ(paint(L"showhtml='true' text='{b}Con{/b}&lt;i&gt;toso&lt;/i&gt;'"), plain);
    // Without showhtml the same braces are drawn as characters, so the pixels differ.
    EXPECT_NE(paint(L"text='{b}Con{/b}toso'"), plain) << "without showhtml the braces are text";
}

TEST_F(ControlsTest, LabelAttributesSetTheTextStyle) {
    struct Case {
        const wchar_t* attrs;
        UINT style;
    };
    // With no attributes the style is vertically centred on a single line. valign replaces the
    // vertical flag. wordbreak replaces DT_SINGLELINE with DT_WORDBREAK.
    const std::vector<Case> cases = {
        {L"", DT_VCENTER | DT_SINGLELINE},
        {L"align='center'", DT_VCENTER | DT_SINGLELINE | DT_CENTER},
        {L"align='right' valign='bottom'", DT_BOTTOM | DT_SINGLELINE | DT_RIGHT},
        {L"endellipsis='true' noprefix='true'", DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX},
        {L"wordbreak='true' valign='top'", DT_TOP | DT_WORDBREAK},
    };
    for (const Case& c : cases) {
        Tree t(Q(std::wstring(L"<HorizontalLayout><Label name='l' ") + c.attrs + L"/></HorizontalLayout>"));
        ASSERT_NE(t.root, nullptr);
        auto* l = static_cast<CLabelUI*>(t.Find(L"l")->GetInterface(L"Label"));
        EXPECT_EQ(l->GetTextStyle(), c.style) << testutil::WideToUtf8(c.attrs);
    }
}

// Buttons, options and check boxes keep the label's text style and the arrow
// cursor unless the markup asks for others.
TEST_F(ControlsTest, ButtonDefaultsAreTheLabelsStyleAndTheArrow) {
    struct Case {
        const wchar_t* element;
        const wchar_t* attrs;
        UINT style;
        WORD cursor;
    };
    // cursor 0 means no cursor attribute was given; 32649 is the value that cursor='hand' yields.
    const std::vector<Case> cases = {
        {L"Button", L"", DT_VCENTER | DT_SINGLELINE, 0},
        {L"Option", L"", DT_VCENTER | DT_SINGLELINE, 0},
        {L"CheckBox", L"", DT_VCENTER | DT_SINGLELINE, 0},
        {L"Button", L"align='center' cursor='hand'", DT_VCENTER | DT_SINGLELINE | DT_CENTER, 32649},
        {L"Option", L"cursor='hand'", DT_VCENTER | DT_SINGLELINE, 32649},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testutil::WideToUtf8(std::wstring(c.element) + L" " + c.attrs));
        Tree t(Q(std::wstring(L"<HorizontalLayout><") + c.element + L" name='b' " + c.attrs + L"/></HorizontalLayout>"));
        ASSERT_NE(t.root, nullptr);
        // The "Button" interface is asked of options and check boxes too, and the assertion
        // requires it to be present.
        auto* b = static_cast<CButtonUI*>(t.Find(L"b")->GetInterface(L"Button"));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->GetTextStyle(), c.style);
        EXPECT_EQ(b->GetCursor(), c.cursor);
    }
}

// --- scroll bar -------------------------------------------------------------------------------

TEST_F(ControlsTest, ScrollBarMovesItsContainer) {
    // Five 100-high children in a 200-high column make a range of 500 - 200 = 300. The line size
    // is passed inside the bar's style string, with escaped quotes.
    Tree t(Q(L"<VerticalLayout name='list' vscrollbar='true' vscrollbarstyle='linesize=&quot;10&quot;'>"
             L"<Control name='c1' height='100'/><Control height='100'/><Control height='100'/>"
             L"<Control height='100'/><Control height='100'/></VerticalLayout>"));
    ASSERT_NE(t.root, nullptr);
    t.Layout(200, 200);
    auto* list = static_cast<CContainerUI*>(t.Find(L"list")->GetInterface(L"Container"));
    ASSERT_NE(list->GetVerticalScrollBar(), nullptr);
    auto* bar = static_cast<CScrollBarUI*>(list->GetVerticalScrollBar()->AsControl()->GetInterface(L"ScrollBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetScrollRange(), 300);
    // The bar is 16 pixels wide.
    EXPECT_EQ(bar->GetPos().right - bar->GetPos().left, 16);
    // Presses the centre of a bar part, then moves and releases at to. When to.x is negative, the
    // move and release stay at the press point.
    auto press = [&](const RECT& part, POINT to) {
        const POINT at = {(part.left + part.right) / 2, (part.top + part.bottom) / 2};
        ControlEvent down = MakeEvent(UIEVENT_BUTTONDOWN, bar, at);
        bar->Event(down);
        ControlEvent move = MakeEvent(UIEVENT_MOUSEMOVE, bar, to.x < 0 ? at : to);
        bar->Event(move);
        ControlEvent up = MakeEvent(UIEVENT_BUTTONUP, bar, to.x < 0 ? at : to);
        bar->Event(up);
    };
    // The lower arrow: one line down, the content moves up with it.
    press(bar->GetButton2Rect(), POINT{-1, -1});
    // One press on the lower arrow scrolls one line, and the first child moves up by the same
    // amount.
    EXPECT_EQ(list->GetScrollPos().cy, bar->GetLineSize());
    EXPECT_EQ(t.Pos(L"c1").top, -bar->GetLineSize());
    // The upper arrow cannot go above the top.
    press(bar->GetButton1Rect(), POINT{-1, -1});
    press(bar->GetButton1Rect(), POINT{-1, -1});
    EXPECT_EQ(list->GetScrollPos().cy, 0);
    // The thumb dragged to the far end: the whole range.
    const RECT thumb = bar->GetThumbRect();
    ASSERT_GT(thumb.bottom, thumb.top);
    // The thumb is dragged to y = 400, past the bar's bottom; the position clamps to the full 300.
    press(thumb, POINT{(thumb.left + thumb.right) / 2, 400});
    EXPECT_EQ(list->GetScrollPos().cy, 300);
    EXPECT_EQ(t.Pos(L"c1").top, -300);
    // Below the thumb is a page: nothing is left below.
    EXPECT_EQ(bar->GetThumbRect().bottom, bar->GetButton2Rect().top);
}

// Keys and the wheel scroll a container along the axis of its bar, by the
// same rules in both directions: a line is the bar's own line size, a page
// the client extent along the axis, Home and End the ends of the range.
TEST_F(ControlsTest, ScrollKeysAndWheelMoveAlongEitherAxis) {
    // pos is the expected scroll position along the axis after this step.
    struct Step {
        int type;
        WPARAM key;  // or the wheel's direction (1: down)
        int pos;
    };
    // With line size 10, range 300 and a page of 200: the wheel gives 10, Down 20, Up 10, End 300.
    // PageUp gives 300 - 200 = 100, and PageDown gives 300, clamped. The wheel back gives 290, and
    // Home gives 0.
    const std::vector<Step> steps = {
        {UIEVENT_SCROLLWHEEL, 1, 10},   {UIEVENT_KEYDOWN, VK_DOWN, 20}, {UIEVENT_KEYDOWN, VK_UP, 10},
        {UIEVENT_KEYDOWN, VK_END, 300}, {UIEVENT_KEYDOWN, VK_PRIOR, 100}, {UIEVENT_KEYDOWN, VK_NEXT, 300},
        {UIEVENT_SCROLLWHEEL, 0, 290},  {UIEVENT_KEYDOWN, VK_HOME, 0},
    };
    struct Case {
        const char* what;
        const wchar_t* layout;
        bool vertical;
    };
    for (const Case& c :
         {Case{"a column", L"<VerticalLayout name='box' vscrollbar='true' vscrollbarstyle='linesize=&quot;10&quot;'>"
                           L"<Control name='c1' height='100'/><Control height='100'/><Control height='100'/>"
                           L"<Control height='100'/><Control height='100'/></VerticalLayout>",
               true},
          Case{"a row", L"<HorizontalLayout name='box' hscrollbar='true' hscrollbarstyle='linesize=&quot;10&quot;'>"
                        L"<Control name='c1' width='100'/><Control width='100'/><Control width='100'/>"
                        L"<Control width='100'/><Control width='100'/></HorizontalLayout>",
               false}}) {
        SCOPED_TRACE(c.what);
        Tree t(Q(c.layout));
        ASSERT_NE(t.root, nullptr);
        // The bar takes 16 pixels across the axis; 200 along it stay.
        t.Layout(c.vertical ? 216 : 200, c.vertical ? 200 : 216);
        auto* box = static_cast<CContainerUI*>(t.Find(L"box")->GetInterface(L"Container"));
        ASSERT_EQ(c.vertical ? box->GetScrollRange().cy : box->GetScrollRange().cx, 300);
        for (const Step& step : steps) {
            // Events go to the container itself, with no mouse position.
            ControlEvent e = MakeEvent(step.type, box, POINT{-1, -1}, step.key);
            box->Event(e);
            const SIZE pos = box->GetScrollPos();
            // The event type and key are printed to identify which step failed.
            EXPECT_EQ(c.vertical ? pos.cy : pos.cx, step.pos) << "after event " << step.type << " key " << step.key;
            EXPECT_EQ(c.vertical ? t.Pos(L"c1").top : t.Pos(L"c1").left, -step.pos) << "the content moves with it";
        }
    }
}

// A bar hidden by its style shows itself once the content outgrows the room,
// in either direction, unless the container shows its bars dynamically.
TEST_F(ControlsTest, AHiddenBarShowsWhenTheContentOutgrowsTheRoom) {
    for (const bool vertical : {true, false}) {
        for (const bool dynamic : {false, true}) {
            SCOPED_TRACE(std::string(vertical ? "a column" : "a row") + (dynamic ? ", dynamic bars" : ""));
            const std::wstring bar = vertical ? L"vscrollbar" : L"hscrollbar";
            const std::wstring size = vertical ? L"height" : L"width";
            // The bar is enabled but hidden by its style, and scrollbardynamicshow takes the value
            // of dynamic.
            std::wstring xml = std::wstring(vertical ? L"<VerticalLayout" : L"<HorizontalLayout") + L" name='box' " +
                               bar + L"='true' " + bar + L"style='visible=&quot;false&quot;' scrollbardynamicshow='" +
                               (dynamic ? L"true" : L"false") + L"'>";
            for (int i = 0; i < 3; ++i) xml += L"<Control " + size + L"='100'/>";
            xml += vertical ? L"</VerticalLayout>" : L"</HorizontalLayout>";
            Tree t(Q(xml));
            ASSERT_NE(t.root, nullptr);
            auto* box = static_cast<CContainerUI*>(t.Find(L"box")->GetInterface(L"Container"));
            IScrollBarUI* scroll = vertical ? box->GetVerticalScrollBar() : box->GetHorizontalScrollBar();
            ASSERT_NE(scroll, nullptr);
            t.Layout(200, 200);
            // The bar becomes visible only when the bars are not dynamic.
            EXPECT_EQ(scroll->AsControl()->IsVisible(), !dynamic);
            // Three 100-pixel children in 200 leave a range of 100, whatever the visibility.
            EXPECT_EQ(scroll->GetScrollRange(), 100);
        }
    }
}

TEST_F(ControlsTest, FactoryBuildsEveryStandardControl) {
    // One entry per standard control, each created through the factory by its class name.
    for (const wchar_t* cls : {L"CLabelUI", L"CTextUI", L"CButtonUI", L"COptionUI", L"CCheckBoxUI", L"CProgressUI",
                               L"CScrollBarUI", L"CRichEditUI"}) {
        CControlUI* c = CControlFactory::Instance().CreateControl(cls);
        ASSERT_NE(c, nullptr) << testutil::WideToUtf8(cls);
        // GetClass answers without the leading C, so "C" is prepended for the comparison.
        EXPECT_EQ(std::wstring(L"C") + c->GetClass(), cls);
        // The control is created outside any tree, so the test deletes it itself.
        delete c;
    }
}

// The images of the page shown decode ahead on a worker; the paint takes them
// and draws what it draws without them. The hidden page, the states not
// shown and the frames of a state image are left to their first paint.
TEST_F(ControlsTest, ShownImagesDecodeAheadAndPaintTheSame) {
    // Page 0 is shown on a red background. It holds button b (0..20, whose normal image is green),
    // the selected option o (20..30, cyan) and the four-frame button f (30..40). Page 1 is hidden
    // and has the magenta background.
    const std::wstring xml = Q(
        L"<TabLayout name='tab' selectedid='0'>"
        L"<HorizontalLayout bkimage='Image/normal.png'>"
        L"<Button name='b' width='20' normalimage='Image/hot.png' hotimage='Image/pushed.png'/>"
        L"<Option name='o' width='10' selected='true' normalimage='Image/disabled.png'"
        L" selectedimage='Image/selected.png'/>"
        L"<Button name='f' width='10' stateimage='Image/frames.png' statecount='4'/></HorizontalLayout>"
        L"<HorizontalLayout bkimage='Image/fore.png'/></TabLayout>");
    // The lambda paints row y = 5 of one tree. With ahead set, it asks for decoding before layout.
    // requested records the queued count and left the count after the paint. EndDecodeAhead must
    // bring the count to zero.
    auto paint = [&](bool ahead, size_t* requested, size_t* left) {
        Tree t(xml);
        EXPECT_NE(t.root, nullptr);
        std::vector<DWORD> px;
        // If the build failed, an empty vector is returned, and the size assertion below reports
        // it.
        if (!t.root) return px;
        if (ahead) t.pm.DecodeShownImagesAhead();
        if (requested) *requested = t.pm.AheadCount();
        t.Layout(40, 10);
        Canvas canvas(40, 10);
        t.pm.PaintTo(canvas.dc(), RECT{0, 0, 40, 10});
        for (int x = 0; x < 40; ++x) px.push_back(canvas.At(x, 5));
        if (left) *left = t.pm.AheadCount();
        t.pm.EndDecodeAhead();
        EXPECT_EQ(t.pm.AheadCount(), 0u);
        return px;
    };
    size_t requested = 0, left = 0;
    // Only the shown state of each visible control is queued. The hover image, the unselected
    // option image, the hidden page and the frames are not.
    const std::vector<DWORD> withAhead = paint(true, &requested, &left);
    // The page's background, the button's normal image, the selected option's image.
    EXPECT_EQ(requested, 3u);
    // The paint must take every request, leaving none behind.
    EXPECT_EQ(left, 0u) << "the paint decoded again what the worker had decoded";
    // With or without decoding ahead, the painted row must be identical.
    EXPECT_EQ(withAhead, paint(false, nullptr, nullptr));
    ASSERT_EQ(withAhead.size(), 40u);
    // x = 5 lies in b, 25 in o and 35 in f, whose first frame is red.
    EXPECT_EQ(withAhead[5], kGreen);    // the button's normal image
    EXPECT_EQ(withAhead[25], 0x00FFFFu);  // the selected option
    EXPECT_EQ(withAhead[35], kRed);     // the first frame of the state image
}

// Requests taken as asked for: another mask decodes anew, a failed decode
// gives nothing, and what nobody took is dropped, not cached.
TEST_F(ControlsTest, DecodeAheadKeepsMasksFailuresAndDropsWhatWasNotDrawn) {
    CRenderHost host;
    // Four requests, one of them for an image the skin does not contain.
    host.DecodeAhead({{L"Image/normal.png", L"", 0}, {L"Image/absent.png", L"", 0}, {L"Image/fore.png", L"", 0},
                      {L"Image/hot.png", L"", 0}});
    EXPECT_EQ(host.AheadCount(), 4u);
    // The missing image yields null, not a placeholder.
    EXPECT_EQ(host.GetImageEx(L"Image/absent.png", L"", 0, false, nullptr), nullptr);
    // Red under a red mask is transparent: not the worker's unmasked decode.
    const ImageInfo* masked = host.GetImageEx(L"Image/normal.png", L"", 0xFFFF0000, false, nullptr);
    ASSERT_NE(masked, nullptr);
    ASSERT_NE(masked->bits, nullptr);
    EXPECT_EQ(*reinterpret_cast<const DWORD*>(masked->bits), 0u);
    EXPECT_EQ(masked->mask, 0xFFFF0000u);
    const ImageInfo* hot = host.GetImageEx(L"Image/hot.png", L"", 0, false, nullptr);
    ASSERT_NE(hot, nullptr);
    ASSERT_NE(hot->bits, nullptr);
    // Stored as ARGB, opaque green reads 0xFF00FF00.
    EXPECT_EQ(*reinterpret_cast<const DWORD*>(hot->bits), 0xFF00FF00u);
    // One request is still untaken.
    EXPECT_EQ(host.AheadCount(), 1u);
    host.EndDecodeAhead();
    EXPECT_EQ(host.AheadCount(), 0u);
    // fore.png was never taken, and after the end it is not available from the cache.
    EXPECT_EQ(host.GetImage(L"Image/fore.png"), nullptr);
    // The host owns two images, as many as were obtained above.
    EXPECT_EQ(host.OwnImageCount(), 2u);
}

// The names decoded ahead were chosen for a scale: a DPI of the same scale
// keeps them, another scale drops them. A drop stops the worker: it does
// not go on through requests nobody will take.
TEST_F(ControlsTest, DecodeAheadStaysWhileTheScaleStays) {
    struct Case {
        const char* what;
        int dpi;
        size_t held;
    };
    // At 96 DPI the scale the requests were made for stays and all three are held. At 120 and 144
    // DPI the scale changes and they are dropped.
    for (const Case& c : {Case{"the scale it has", 96, 3u}, Case{"120 dpi: 125 %", 120, 0u},
                          Case{"144 dpi: 150 %", 144, 0u}}) {
        SCOPED_TRACE(c.what);
        CRenderHost host;
        host.DecodeAhead({{L"Image/normal.png", L"", 0}, {L"Image/fore.png", L"", 0}, {L"Image/hot.png", L"", 0}});
        ASSERT_TRUE(host.DecodingAhead());
        host.SetDpi(c.dpi);
        EXPECT_EQ(host.AheadCount(), c.held);
        // The worker runs only while requests are held.
        EXPECT_EQ(host.DecodingAhead(), c.held != 0);
        // Either way, hot.png still decodes when asked for.
        const ImageInfo* hot = host.GetImageEx(L"Image/hot.png", L"", 0, false, nullptr);
        ASSERT_NE(hot, nullptr);
        EXPECT_EQ(*reinterpret_cast<const DWORD*>(hot->bits), 0xFF00FF00u);
    }
}

// Ending the decodes ahead stops the worker after the picture it is in: the
// rest are never decoded. The hook holds the worker after its first picture
// until the end was asked for (the end may also come before the first).
TEST_F(ControlsTest, EndingTheDecodesAheadStopsTheWorkerAfterItsPicture) {
    // The guard clears the hook when the test leaves its scope, even on an early ASSERT return, so
    // later tests do not inherit it.
    struct HookOff {
        ~HookOff() { CRenderHost::SetDecodeAheadHookForTesting(nullptr); }
    } off;
    // The hook keeps the worker waiting in 1 ms sleeps until the end has been asked for.
    CRenderHost::SetDecodeAheadHookForTesting([](CRenderHost* host, size_t) {
        while (!host->DecodeAheadEnded()) ::Sleep(1);
    });
    CRenderHost host;
    host.DecodeAhead({{L"Image/normal.png", L"", 0}, {L"Image/fore.png", L"", 0}, {L"Image/hot.png", L"", 0}});
    ASSERT_TRUE(host.DecodingAhead());
    // The end is asked for while the worker may still be waiting in the hook.
    host.EndDecodeAhead();
    EXPECT_FALSE(host.DecodingAhead());
    // At most one picture is decoded ahead, because the end may come before the worker starts its
    // first.
    EXPECT_LE(host.DecodedAhead(), 1u);
    // The pictures not decoded ahead are decoded when asked for.
    const ImageInfo* hot = host.GetImageEx(L"Image/hot.png", L"", 0, false, nullptr);
    ASSERT_NE(hot, nullptr);
    EXPECT_EQ(*reinterpret_cast<const DWORD*>(hot->bits), 0xFF00FF00u);

    // Not ended, the worker decodes them all.
    CRenderHost::SetDecodeAheadHookForTesting(nullptr);
    CRenderHost whole;
    whole.DecodeAhead({{L"Image/normal.png", L"", 0}, {L"Image/fore.png", L"", 0}, {L"Image/hot.png", L"", 0}});
    ASSERT_NE(whole.GetImageEx(L"Image/hot.png", L"", 0, false, nullptr), nullptr);  // waits for the third
    // All three requests were decoded by the worker.
    EXPECT_EQ(whole.DecodedAhead(), 3u);
}

}  // namespace
