// The rich edit box over the system's windowless text services, in a hidden
// window whose messages are handed to the paint manager as the window
// procedure would.
#include <gtest/gtest.h>

#include <richedit.h>

#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "ui/builder/uibuilder.h"
#include "ui/controls/uirichedit.h"
#include "ui/controls/uitxthost.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uiimage.h"

namespace {

using namespace SkinUI;

// Records the type of each notification, as UTF-8, in the order it arrives; tests clear `types`
// just before the step they check and then count.
class Notifications : public INotifyUI {
public:
    void Notify(NotifyMessage& msg) override { types.push_back(testutil::WideToUtf8(msg.sType)); }
    // Counts the recorded entries equal to `type`; a type never seen gives 0.
    int Count(const char* type) const {
        int n = 0;
        for (const auto& t : types) n += t == type;
        return n;
    }
    std::vector<std::string> types;
};

// One hidden window, a manager bound to it and one rich edit box "e".
class RichEditTest : public ::testing::Test {
protected:
    // Makes a fresh hidden popup window, binds the manager to it and builds a layout holding one
    // RichEdit named "e" with `attrs`; the notifier is added only after the build, so build-time
    // notifications are not recorded, and focus is given last and checked.
    void Build(const std::wstring& attrs) {
        hwnd_.reset(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 300, 60, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(hwnd_);
        pm_.Init(hwnd_.get());
        std::wstring xml = L"<Window><HorizontalLayout><RichEdit name=\"e\" " + attrs + L"/></HorizontalLayout></Window>";
        // Every single quote becomes a double quote, so callers can write attr='value' inside a
        // wide literal; a quote inside a value is turned as well.
        for (wchar_t& ch : xml)
            if (ch == L'\'') ch = L'"';
        CLayoutBuilder builder;
        CControlUI* root = builder.BuildFrom(xml, nullptr, nullptr, &pm_);
        ASSERT_NE(root, nullptr) << testutil::WideToUtf8(builder.GetBuildError());
        pm_.AttachRoot(root);
        pm_.LayoutTo(RECT{0, 0, 300, 60});
        edit_ = static_cast<CRichEditUI*>(pm_.FindControl(std::wstring(L"e"))->GetInterface(L"RichEdit"));
        ASSERT_NE(edit_, nullptr);
        // Skipped when `expectHost_` is false, for cases where no text services are meant to load.
        if (expectHost_) ASSERT_TRUE(edit_->HasTextHost()) << "no windowless text services";
        pm_.AddNotifier(&seen_);
        pm_.SetFocus(edit_);
        ASSERT_EQ(pm_.GetFocus(), edit_);
    }
    // Removes the notifier and unbinds the manager from the window; looping tests call it by hand
    // before each Build, so every case starts from a fresh binding.
    void TearDown() override {
        pm_.RemoveNotifier(&seen_);
        pm_.Init(nullptr);
    }
    // Hands the message to the manager as the window procedure would; its result is dropped.
    void Send(UINT msg, WPARAM wParam, LPARAM lParam = 0) {
        LRESULT result = 0;
        pm_.MessageHandler(msg, wParam, lParam, result);
    }
    void Type(const std::wstring& text) {
        for (wchar_t ch : text) Send(WM_CHAR, ch, 1);
    }
    // The key as the message loop delivers it: key down, its character, key up.
    void Key(UINT vk, wchar_t ch) {
        Send(WM_KEYDOWN, vk, 1);
        if (ch) Send(WM_CHAR, ch, 1);
        // An lParam of 0xC0000001 means a repeat count of 1 with the previous-state and transition
        // bits set, as a released key reports it.
        Send(WM_KEYUP, vk, 0xC0000001);
    }
    // Paints the whole 300 by 60 layout into a white 32-bit DIB and returns its pixels with alpha
    // masked off, so comparisons look at colour only and untouched pixels read 0xFFFFFF.
    std::vector<DWORD> Paint() {
        BYTE* bits = nullptr;
        nq::unique_hbitmap bmp = CreateDib32(nullptr, 300, 60, &bits);
        nq::unique_hdc dc(::CreateCompatibleDC(nullptr));
        const nq::scoped_select select(dc.get(), bmp.get());
        ::PatBlt(dc.get(), 0, 0, 300, 60, WHITENESS);
        pm_.PaintTo(dc.get(), RECT{0, 0, 300, 60});
        ::GdiFlush();
        std::vector<DWORD> px(reinterpret_cast<DWORD*>(bits), reinterpret_cast<DWORD*>(bits) + 300 * 60);
        for (DWORD& p : px) p &= 0xFFFFFF;
        return px;
    }

    // When true, Build fails unless the box got a text host; cases without text services set it to
    // false first.
    bool expectHost_ = true;
    nq::unique_hwnd hwnd_;
    CPaintManagerUI pm_;
    CRichEditUI* edit_ = nullptr;
    Notifications seen_;
};

TEST_F(RichEditTest, TextSetAndRead) {
    Build(L"");
    // Spaces, backslashes and non-ASCII characters must come back unchanged.
    const std::wstring path = L"C:\\Program Files\\Contoso\\翻译";
    edit_->SetText(path);
    EXPECT_EQ(edit_->GetText(), path);
    edit_->SetText(L"");
    EXPECT_EQ(edit_->GetText(), L"");
}

TEST_F(RichEditTest, TypingChangesTheTextAndNotifies) {
    Build(L"text='D:\\App'");
    EXPECT_EQ(edit_->GetText(), L"D:\\App") << "the markup text reaches the services";
    // (-1, -1) puts the caret at the end, so the typed characters are appended.
    edit_->SetSel(-1, -1);
    seen_.types.clear();
    Type(L"s1");
    EXPECT_EQ(edit_->GetText(), L"D:\\Apps1");
    // At least one notification per typed character, and more are allowed.
    EXPECT_GE(seen_.Count("textchanged"), 2);
    Key(VK_BACK, L'\b');
    EXPECT_EQ(edit_->GetText(), L"D:\\Apps");
    // Only the backspace goes through Key and so sends WM_KEYDOWN; plain typing sends WM_CHAR
    // alone.
    EXPECT_EQ(seen_.Count("keydown"), 1) << "keys other than Return report keydown";
}

TEST_F(RichEditTest, ReturnIsReportedAndSwallowedUnlessWanted) {
    struct Case {
        const wchar_t* attrs;
        bool inserted;
    };
    // The cases differ only in wantreturn: Return is reported in both, but the text changes only
    // when it is wanted.
    for (const Case& c : {Case{L"multiline='true' wantreturn='false'", false},
                          Case{L"multiline='true' wantreturn='true'", true}}) {
        SCOPED_TRACE(testutil::WideToUtf8(c.attrs));
        // Rebuilds window, manager and box for each case; `types` is cleared again after SetText,
        // so only Return's notifications are counted.
        TearDown();
        seen_.types.clear();
        Build(c.attrs);
        edit_->SetText(L"ab");
        edit_->SetSel(-1, -1);
        seen_.types.clear();
        Key(VK_RETURN, L'\r');
        EXPECT_EQ(seen_.Count("return"), 1);
        const std::wstring text = edit_->GetText();
        if (c.inserted)
            EXPECT_NE(text, L"ab");
        else
            EXPECT_EQ(text, L"ab");
        // A textchanged notification must come exactly when the Return was inserted.
        EXPECT_EQ(seen_.Count("textchanged") > 0, c.inserted);
    }
}

// The scroll attributes are applied after the builder has attached the box and
// its text services are running: they must still reach the services.
TEST_F(RichEditTest, ScrollAttributesReachTheTextServices) {
    struct Case {
        const wchar_t* attrs;
        DWORD bars;
    };
    // A single-line box scrolls sideways unless told otherwise.
    for (const Case& c : {Case{L"", ES_AUTOHSCROLL},
                          Case{L"autohscroll='false'", 0},
                          Case{L"autohscroll='false' vscrollbar='true'", WS_VSCROLL},
                          Case{L"multiline='true' vscrollbar='true' autovscroll='true'",
                               WS_VSCROLL | ES_AUTOVSCROLL | ES_AUTOHSCROLL},
                          Case{L"hscrollbar='true'", WS_HSCROLL | ES_AUTOHSCROLL}}) {
        SCOPED_TRACE(testutil::WideToUtf8(c.attrs));
        TearDown();
        Build(c.attrs);
        // The control's own style and the value passed to the text services must both match.
        EXPECT_EQ(edit_->GetScrollBarStyle(), c.bars);
        EXPECT_EQ(edit_->GetHostScrollBars(), c.bars) << "what the text services are told";
    }
}

TEST_F(RichEditTest, PasswordHidesTheCharacters) {
    Build(L"password='true'");
    edit_->SetText(L"iiiiii");
    EXPECT_EQ(edit_->GetText(), L"iiiiii") << "the text itself is kept";
    // Narrow 'i' and wide 'W' take different widths when drawn, so equal frames for the two
    // strings show the characters are masked.
    const std::vector<DWORD> narrow = Paint();
    edit_->SetText(L"WWWWWW");
    const std::vector<DWORD> wide = Paint();
    edit_->SetPassword(false);
    const std::vector<DWORD> plain = Paint();
    size_t inked = 0;
    // Counts pixels that are not the white background.
    for (DWORD p : wide) inked += p != 0xFFFFFF;
    EXPECT_GT(inked, 0u) << "the masked text is drawn";
    EXPECT_EQ(narrow, wide) << "six masked characters look alike whatever they are";
    EXPECT_NE(plain, wide) << "without the password flag the letters show";
}

TEST_F(RichEditTest, MaxCharAndReadOnly) {
    Build(L"maxchar='5'");
    // Eight characters typed, only the first five kept.
    Type(L"12345678");
    EXPECT_EQ(edit_->GetText(), L"12345");
    // Once read-only, neither backspace nor typing changes the text.
    edit_->SetReadOnly(true);
    edit_->SetSel(-1, -1);
    Key(VK_BACK, L'\b');
    Type(L"x");
    EXPECT_EQ(edit_->GetText(), L"12345");
}

TEST_F(RichEditTest, ContextMenuItems) {
    Build(L"");
    edit_->SetText(L"abc");
    edit_->SelAll();
    // The whole text is selected before the menu is built, so the copy item must be enabled.
    nq::unique_hmenu menu = edit_->BuildContextMenu();
    ASSERT_TRUE(menu);
    std::vector<std::wstring> texts;
    for (int i = 0; i < ::GetMenuItemCount(menu.get()); ++i) {
        wchar_t buf[64] = {};
        // Separators have no string, so GetMenuStringW returns 0 for them and they are skipped.
        if (::GetMenuStringW(menu.get(), i, buf, 64, MF_BYPOSITION) > 0) texts.push_back(buf);
    }
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"撤销(&U)", L"重做(&R)", L"剪切(&X)", L"复制(&C)", L"粘贴(&V)",
                                                 L"清空(&L)", L"全选(&A)"}));
    EXPECT_EQ(::GetMenuState(menu.get(), kRichEditCopy, MF_BYCOMMAND) & MF_GRAYED, 0u) << "a selection can be copied";
    edit_->RunMenuCommand(kRichEditClear);
    EXPECT_EQ(edit_->GetText(), L"");
}

// Without text services the box still shows its text and takes no input.
TEST_F(RichEditTest, WithoutTextServicesTheTextStillShows) {
    // A library that cannot be loaded leaves the box without a host; the list is emptied again
    // after Build so later tests load the default.
    CTxtWinHost::SetTextServicesLibraries({L"no-such-textservices.dll"});
    expectHost_ = false;
    Build(L"text='C:\\Contoso'");
    CTxtWinHost::SetTextServicesLibraries({});
    EXPECT_FALSE(edit_->HasTextHost());
    EXPECT_EQ(edit_->GetText(), L"C:\\Contoso");
    EXPECT_EQ(edit_->TxSendMessage(WM_GETTEXTLENGTH, 0, 0), 1);
    bool handled = true;
    // `handled` starts true, so false afterwards shows the box declined the character.
    edit_->MessageHandler(WM_CHAR, L'x', 1, handled);
    EXPECT_FALSE(handled);
    Type(L"xyz");
    EXPECT_EQ(edit_->GetText(), L"C:\\Contoso");
    size_t inked = 0;
    for (DWORD p : Paint()) inked += p != 0xFFFFFF;
    EXPECT_GT(inked, 0u) << "the text is drawn as plain text";
    edit_->SetText(L"");
    inked = 0;
    for (DWORD p : Paint()) inked += p != 0xFFFFFF;
    // With empty text nothing is drawn over the white background.
    EXPECT_EQ(inked, 0u);
}

}  // namespace

namespace {

// The text services loaded ahead on a worker: what the worker found, and that
// the box works (or shows its text read-only) whatever the worker found.
struct PreloadCase {
    const char* what;
    std::vector<std::wstring> preloaded;  // the list the worker loads
    std::vector<std::wstring> box;        // the list when the box is made
    // `preloadFinds` is what WaitForPreload must return; `hostMade` is whether the box must end up
    // with a text host.
    bool preloadFinds;
    bool hostMade;
};

// Reuses the rich edit fixture, with a PreloadCase as the parameter.
class TextServicesPreload : public RichEditTest, public ::testing::WithParamInterface<PreloadCase> {};

TEST_P(TextServicesPreload, GivesAWorkingBoxWhateverTheWorkerFound) {
    const PreloadCase& c = GetParam();
    // The worker loads with `c.preloaded`, but the list is switched to `c.box` before the box is
    // built, so the box loads independently of what the worker found; an empty list gives the
    // default, which the "found" case shows is loadable.
    CTxtWinHost::SetTextServicesLibraries(c.preloaded);
    CTxtWinHost::PreloadTextServices();
    CTxtWinHost::SetTextServicesLibraries(c.box);
    // The box is made while the worker may still be loading.
    expectHost_ = c.hostMade;
    Build(L"text='C:\\Contoso'");
    CTxtWinHost::SetTextServicesLibraries({});
    // Waited for only after the box exists, so the box may have been built during the preload.
    EXPECT_EQ(CTxtWinHost::WaitForPreload(), c.preloadFinds);
    EXPECT_EQ(edit_->HasTextHost(), c.hostMade);
    EXPECT_EQ(edit_->GetText(), L"C:\\Contoso");
    // A box with text services takes input; without them it stays as it is.
    Type(L"x");
    // The typed "x" lengthens the text by one only when a host exists.
    EXPECT_EQ(edit_->GetText().size(), std::wstring(L"C:\\Contoso").size() + (c.hostMade ? 1 : 0));
}

// Each instance is named after the case's `what` string.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextServicesPreload,
    ::testing::Values(
        PreloadCase{"found", {}, {}, true, true},
        PreloadCase{"missing", {L"no-such-textservices.dll"}, {}, false, true},
        PreloadCase{"relative", {L"sub\\riched20.dll"}, {}, false, true},
        PreloadCase{"nowhere", {L"no-such-textservices.dll"}, {L"no-such-textservices.dll"}, false, false}),
    [](const ::testing::TestParamInfo<PreloadCase>& info) { return std::string(info.param.what); });

}  // namespace
