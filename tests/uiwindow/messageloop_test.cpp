// The thread's message loop: hot-key filters, the managers' accelerators and
// pre-message handlers, native child windows and the edit pop-up, and which
// messages are translated and dispatched. Input is posted to the windows (the
// loop sees what the system would queue) and the loop runs until the quit
// message posted after it.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/uiwindow/testwindow.h"
#include "ui/manager/uimanager.h"

namespace {

using namespace SkinUI;
using uiwindowtest::Pump;
using uiwindowtest::TestWindow;

// A skinned window with two tab stops that records the keys and hot keys
// that reach its window procedure.
class KeyWindow : public TestWindow {
public:
    KeyWindow()
        : TestWindow(L"<Window><HorizontalLayout>"
                     L"<Button name=\"b1\" width=\"50\" TabSuppot=\"true\"/>"
                     L"<Button name=\"b2\" width=\"50\" TabSuppot=\"true\"/>"
                     L"</HorizontalLayout></Window>") {}
    LRESULT ProcessMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_HOTKEY) seen.push_back({msg, wParam});
        return TestWindow::ProcessMessage(msg, wParam, lParam);
    }
    std::wstring Focused() {
        CControlUI* focus = GetPaintManager().GetFocus();
        return focus ? focus->GetName() : L"";
    }
    std::vector<std::pair<UINT, WPARAM>> seen;
};

// A native window (child or pop-up) that records the same messages.
class NativeWindow {
public:
    NativeWindow(const wchar_t* className, DWORD style, DWORD exStyle, HWND parent) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &Proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = className;
        ::RegisterClassW(&wc);
        hwnd_ = ::CreateWindowExW(exStyle, className, L"", style, 0, 0, 40, 20, parent, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
    }
    ~NativeWindow() {
        if (hwnd_) ::DestroyWindow(hwnd_);
    }
    HWND hwnd() const { return hwnd_; }
    std::vector<std::pair<UINT, WPARAM>> seen;

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_NCCREATE)
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        auto* self = reinterpret_cast<NativeWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && (msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_HOTKEY)) self->seen.push_back({msg, wParam});
        return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    HWND hwnd_ = nullptr;
};

// A hot-key filter or accelerator with a fixed answer that counts its calls.
class Filter : public IMessageFilterUI {
public:
    Filter(bool handles, LRESULT answer) : handles_(handles), answer_(answer) {}
    LRESULT MessageHandler(UINT msg, WPARAM, LPARAM, bool& handled) override {
        if (msg == WM_HOTKEY) ++calls;
        if (handles_) handled = true;
        return answer_;
    }
    int calls = 0;

private:
    bool handles_;
    LRESULT answer_;
};

class Accelerator : public ITranslateAccelerator {
public:
    explicit Accelerator(LRESULT answer) : answer_(answer) {}
    LRESULT TranslateAccelerator(MSG* msg) override {
        if (msg->message == WM_KEYDOWN) ++calls;
        return answer_;
    }
    int calls = 0;

private:
    LRESULT answer_;
};

// Key 'A' as the keyboard posts it (scan code 0x1E): translated, it gives 'a'.
constexpr LPARAM kKeyA = 1 | (0x1E << 16);
constexpr LPARAM kKeyTab = 1 | (0x0F << 16);

// Runs MessageLoop over what is queued now; it returns at the quit message
// posted behind it.
void RunLoop() {
    ::PostQuitMessage(0);
    CPaintManagerUI::MessageLoop();
}

int CountOf(const std::vector<std::pair<UINT, WPARAM>>& seen, UINT msg, WPARAM wParam) {
    int n = 0;
    for (const auto& m : seen)
        if (m.first == msg && m.second == wParam) ++n;
    return n;
}

// WM_HOTKEY goes to the process-wide hot-key filters first: a filter that
// handles it and answers 0 lets it be dispatched, one that answers non-zero
// drops it; when none handles it, it takes the usual road.
TEST(MessageLoop, HotKeysGoToTheHotKeyFiltersFirst) {
    struct Case {
        const char* what;
        bool handles;
        LRESULT answer;
        int dispatched;
    };
    for (const Case& c : {Case{"handled, answer 0: dispatched", true, 0, 1},
                          Case{"handled, answer 1: dropped", true, 1, 0},
                          Case{"not handled: the usual road", false, 1, 1}}) {
        SCOPED_TRACE(c.what);
        KeyWindow w;
        ASSERT_NE(w.Open(), nullptr);
        Pump();
        Filter filter(c.handles, c.answer);
        Filter later(true, 1);  // asked only when the first does not handle
        ASSERT_TRUE(CPaintManagerUI::AddHotKeyFilter(&filter));
        ASSERT_TRUE(CPaintManagerUI::AddHotKeyFilter(&later));
        if (!c.handles) CPaintManagerUI::RemoveHotKeyFilter(&later);
        ::PostMessageW(w.GetHWND(), WM_HOTKEY, 7, 0);
        RunLoop();
        CPaintManagerUI::RemoveHotKeyFilter(&filter);
        CPaintManagerUI::RemoveHotKeyFilter(&later);
        EXPECT_EQ(filter.calls, 1);
        EXPECT_EQ(later.calls, 0) << "the first filter that handles it ends the search";
        EXPECT_EQ(CountOf(w.seen, WM_HOTKEY, 7), c.dispatched);
    }
}

// A message for a manager's own window: its accelerators first (0 consumes
// it), then its pre-message handler (Tab moves the focus and is consumed);
// what is left is translated (a key gives its character) and dispatched.
TEST(MessageLoop, TheManagersWindowAcceleratorsThenPreMessagesThenTranslation) {
    struct Case {
        const char* what;
        LRESULT accelerator;  // -1: none registered
        WPARAM key;
        LPARAM keyData;
        int keydowns, chars;
        const wchar_t* focus;
    };
    for (const Case& c : {Case{"a plain key: translated and dispatched", -1, 'A', kKeyA, 1, 1, L""},
                          Case{"an accelerator that consumes it", 0, 'A', kKeyA, 0, 0, L""},
                          Case{"an accelerator that passes it on", 1, 'A', kKeyA, 1, 1, L""},
                          Case{"Tab: the pre-message handler moves the focus", -1, VK_TAB, kKeyTab, 0, 0, L"b1"},
                          Case{"Tab consumed by an accelerator: no focus move", 0, VK_TAB, kKeyTab, 0, 0, L""}}) {
        SCOPED_TRACE(c.what);
        KeyWindow w;
        ASSERT_NE(w.Open(), nullptr);
        Pump();
        Accelerator accelerator(c.accelerator);
        if (c.accelerator >= 0) w.GetPaintManager().AddTranslateAccelerator(&accelerator);
        ::PostMessageW(w.GetHWND(), WM_KEYDOWN, c.key, c.keyData);
        RunLoop();
        w.GetPaintManager().RemoveTranslateAccelerator(&accelerator);
        if (c.accelerator >= 0) EXPECT_EQ(accelerator.calls, 1);
        EXPECT_EQ(CountOf(w.seen, WM_KEYDOWN, c.key), c.keydowns);
        EXPECT_EQ(CountOf(w.seen, WM_CHAR, L'a'), c.chars);
        EXPECT_EQ(w.Focused(), c.focus);
    }
}

// A message for a native window inside a manager's window (a child, or the
// edit pop-up: a pop-up of class "EditWnd" owned by a layered window) is
// offered to that manager's accelerators and pre-message handler, and is
// dispatched to the window whatever the handler did. A pop-up of another
// class, or owned by a window that is not layered, is no child: no manager
// sees its messages.
TEST(MessageLoop, ChildWindowsAndTheEditPopupShareTheirManagersKeys) {
    struct Case {
        const char* what;
        const wchar_t* className;
        bool child;          // WS_CHILD, else an owned pop-up
        bool layeredOwner;
        LRESULT accelerator;  // -1: none registered
        const wchar_t* focus;
        int keydowns;
    };
    for (const Case& c : {
             Case{"a child window: Tab moves the focus and still reaches it", L"QvrTestChild", true, false, -1,
                  L"b1", 1},
             Case{"a child window: an accelerator consumes its key", L"QvrTestChild", true, false, 0, L"", 0},
             Case{"the edit pop-up of a layered window", L"EditWnd", false, true, -1, L"b1", 1},
             Case{"an EditWnd pop-up of a window that is not layered", L"EditWnd", false, false, -1, L"", 1},
             Case{"another pop-up of a layered window", L"QvrTestPopup", false, true, -1, L"", 1},
         }) {
        SCOPED_TRACE(c.what);
        KeyWindow w;
        ASSERT_NE(w.Open(), nullptr);
        Pump();
        HWND owner = w.GetHWND();
        if (c.layeredOwner)
            ::SetWindowLongPtrW(owner, GWL_EXSTYLE, ::GetWindowLongPtrW(owner, GWL_EXSTYLE) | WS_EX_LAYERED);
        NativeWindow native(c.className, c.child ? WS_CHILD | WS_VISIBLE : WS_POPUP, 0, owner);
        ASSERT_NE(native.hwnd(), nullptr);
        ASSERT_EQ(::GetParent(native.hwnd()), owner);
        Accelerator accelerator(c.accelerator);
        if (c.accelerator >= 0) w.GetPaintManager().AddTranslateAccelerator(&accelerator);
        ::PostMessageW(native.hwnd(), WM_KEYDOWN, VK_TAB, kKeyTab);
        RunLoop();
        w.GetPaintManager().RemoveTranslateAccelerator(&accelerator);
        EXPECT_EQ(w.Focused(), c.focus);
        EXPECT_EQ(CountOf(native.seen, WM_KEYDOWN, VK_TAB), c.keydowns);
        EXPECT_EQ(CountOf(w.seen, WM_KEYDOWN, VK_TAB), 0) << "the key stays with the window it was meant for";
    }
}

}  // namespace
