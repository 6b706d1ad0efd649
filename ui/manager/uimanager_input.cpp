// The paint manager's input side: window messages to control events, mouse
// tracking, capture, hover and tooltips, keyboard focus and Tab order, control
// timers, and the message loop over every live manager.
#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "ui/control/uicontrol.h"
#include "ui/manager/uimanager.h"
#include "ui/manager/uimanager_state.h"

namespace SkinUI {
namespace {

POINT PointFromLParam(LPARAM lParam) { return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

// GetKeyState reports a held key with a negative value. Each flag thus shows the keyboard state at
// the time of the call, not the state carried by the message.
WORD KeyState() {
    WORD state = 0;
    if (::GetKeyState(VK_LBUTTON) < 0) state |= MK_UI_LBUTTON;
    if (::GetKeyState(VK_RBUTTON) < 0) state |= MK_UI_RBUTTON;
    if (::GetKeyState(VK_SHIFT) < 0) state |= MK_UI_SHIFT;
    if (::GetKeyState(VK_CONTROL) < 0) state |= MK_UI_CONTROL;
    if (::GetKeyState(VK_MENU) < 0) state |= MK_UI_ALT;
    return state;
}

// Walks parent links to the top. The control itself counts as inside, and a null control is inside
// nothing.
bool IsInside(const CControlUI* ancestor, const CControlUI* control) {
    for (const CControlUI* c = control; c; c = c->GetParent())
        if (c == ancestor) return true;
    return false;
}

// Every visible, enabled control in tree order: the focused control need not
// be a tab stop itself (a clicked label), and Tab goes on from where it is.
CControlUI* CALLBACK CollectControls(CControlUI* control, LPVOID data) {
    // Returning nullptr lets the walk go on, so every control it visits is collected.
    static_cast<std::vector<CControlUI*>*>(data)->push_back(control);
    return nullptr;
}

bool IsTabStop(const CControlUI* control) { return (control->GetControlFlags() & UIFLAG_TABSTOP) != 0; }

// pickNext is set once a label matches; the walk then returns the next visible control it reaches,
// whatever its shortcut.
struct ShortcutSearch {
    WCHAR ch;
    bool pickNext;
};

CControlUI* CALLBACK MatchShortcut(CControlUI* control, LPVOID data) {
    ShortcutSearch* s = static_cast<ShortcutSearch*>(data);
    if (!control->IsVisible()) return nullptr;
    if (s->pickNext) return control;
    // Both sides go through towupper, so Alt+n and Alt+N choose the same control. For example, a
    // TextUI with shortcut N followed by an edit: Alt+N sets pickNext at the label, and the edit
    // is returned.
    if (std::towupper(control->GetShortcut()) != std::towupper(s->ch)) return nullptr;
    // A plain text label names the control that follows it. Buttons, options
    // and progress bars are built on the label but take the shortcut themselves.
    const wchar_t* cls = control->GetClass();
    if (std::wcscmp(cls, L"LabelUI") == 0 || std::wcscmp(cls, L"TextUI") == 0) {
        s->pickNext = true;
        return nullptr;
    }
    return control;
}

}  // namespace

// ---------------------------------------------------------------------------
// Events

ControlEvent CPaintManagerUI::MakeEvent(int type, CControlUI* sender, WPARAM wParam, LPARAM lParam) const {
    // Key state is read from the keyboard here rather than taken from the message. The mouse
    // position is the last one the manager recorded.
    ControlEvent e;
    e.Type = type;
    e.pSender = sender;
    e.dwTimestamp = ::GetTickCount();
    e.ptMouse = lastMousePos_;
    e.wKeyState = KeyState();
    e.wParam = wParam;
    e.lParam = lParam;
    return e;
}

void CPaintManagerUI::SendEvent(CControlUI* control, int type, WPARAM wParam, LPARAM lParam) {
    if (!control) return;
    ControlEvent e = MakeEvent(type, control, wParam, lParam);
    control->Event(e);
}

// mouseCapture_ is set even without a window. While it is set, OnMouseMove leaves hover unchanged
// and WM_SETCURSOR answers at once.
void CPaintManagerUI::SetCapture() {
    if (hwnd_) ::SetCapture(hwnd_);
    mouseCapture_ = true;
}

// The system capture is released only if this window still holds it, so another window's capture
// is left alone.
void CPaintManagerUI::ReleaseCapture() {
    if (hwnd_ && ::GetCapture() == hwnd_) ::ReleaseCapture();
    mouseCapture_ = false;
}

// ---------------------------------------------------------------------------
// Message handling

bool CPaintManagerUI::FilterMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The first filter that handles the message wins.
    const auto filters = messageFilters_;
    // Iterating a copy lets a filter add or remove filters during the call; filters removed
    // meanwhile are skipped.
    for (IMessageFilterUI* filter : filters) {
        if (std::find(messageFilters_.begin(), messageFilters_.end(), filter) == messageFilters_.end()) continue;
        bool handled = false;
        const LRESULT r = filter->MessageHandler(msg, wParam, lParam, handled);
        if (!handled) continue;
        // Even a filtered mouse message updates lastMousePos_, so later hit tests and events see
        // the current position. Wheel and context-menu points arrive in screen coordinates and are
        // converted first.
        switch (msg) {
        case WM_CONTEXTMENU:
        case WM_MOUSEWHEEL: {
            POINT pt = PointFromLParam(lParam);
            ::ScreenToClient(hwnd_, &pt);
            lastMousePos_ = pt;
            break;
        }
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_LBUTTONUP:
            lastMousePos_ = PointFromLParam(lParam);
            break;
        default:
            break;
        }
        result = r;
        return true;
    }
    return false;
}

bool CPaintManagerUI::MessageHandler(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // 1. No window yet.
    if (!hwnd_) return false;

    // 2. Message filters; the first that handles the message wins. The
    //    window's last message lets the window go whatever they answer: its
    //    DC goes back while the window still exists, and the manager leaves
    //    the live ones.
    const bool filtered = FilterMessage(msg, wParam, lParam, result);
    if (msg == WM_NCDESTROY) {
        ReleaseWindow();
        return filtered;
    }
    if (filtered) return true;

    // 3. A layered window draws no frame.
    if (IsLayered()) {
        switch (msg) {
        case WM_NCACTIVATE:
            if (!::IsIconic(hwnd_)) {
                // Outside the minimized state, the activation answer depends only on wParam, and
                // no frame is drawn.
                result = (wParam == 0) ? TRUE : FALSE;
                return true;
            }
            break;
        case WM_NCCALCSIZE:
        case WM_NCPAINT:
            result = 0;
            return true;
        default:
            break;
        }
    }

    // 4. By message.
    switch (msg) {
    case WM_UI_QUEUED_WORK:
        ProcessQueuedWork();
        return false;
    case WM_TIMER:
        // The window timer id in LOWORD(wParam) maps back to the entry. The event carries the
        // control's own id as wParam.
        for (const TimerInfo& t : timers_) {
            if (t.hwnd == hwnd_ && t.winTimer == LOWORD(wParam) && !t.killed) {
                ControlEvent e = MakeEvent(UIEVENT_TIMER, t.sender, t.localId, lParam);
                CControlUI* sender = t.sender;
                sender->Event(e);  // may change the timer list: stop here
                break;
            }
        }
        return false;
    case WM_PAINT:
        OnPaint();
        result = 0;
        return true;
    case WM_PRINTCLIENT: {
        if (!root_) return false;
        RECT rc;
        ::GetClientRect(hwnd_, &rc);
        HDC dc = reinterpret_cast<HDC>(wParam);
        const int saved = ::SaveDC(dc);
        root_->Paint(dc, rc, nullptr);
        if (lParam & PRF_CHILDREN) {
            // Each child is printed at its own offset. Its screen rectangle, mapped into client
            // coordinates, moves the DC origin before WM_PRINT, and RestoreDC undoes that
            // afterwards.
            for (HWND child = ::GetWindow(hwnd_, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
                RECT pos;
                ::GetWindowRect(child, &pos);
                ::MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<LPPOINT>(&pos), 2);
                ::SetWindowOrgEx(dc, -pos.left, -pos.top, nullptr);
                ::SendMessageW(child, WM_PRINT, wParam, lParam | PRF_NONCLIENT);
            }
        }
        ::RestoreDC(dc, saved);
        return false;
    }
    case WM_SIZE:
        // The focused control hears of the resize first. Layout is then redone at the next paint.
        if (focus_) SendEvent(focus_, UIEVENT_WINDOWSIZE);
        if (root_) root_->NeedUpdate();
        updateNeeded_ = true;
        result = 0;
        return true;
    case WM_SETFOCUS:
        if (focus_) SendEvent(focus_, UIEVENT_SETFOCUS);
        return false;
    case WM_KILLFOCUS:
        // With killFocusSendButtonUp_ set, a control pressed when the window loses focus gets a
        // button-up, so it does not stay pressed.
        if (killFocusSendButtonUp_ && pushed_) SendEvent(pushed_, UIEVENT_BUTTONUP);
        SetFocus(nullptr);
        return false;
    case WM_ERASEBKGND:
        result = 1;
        return true;
    case WM_CLOSE:
        if (hover_) SendEvent(hover_, UIEVENT_MOUSELEAVE);
        if (pushed_) SendEvent(pushed_, UIEVENT_BUTTONUP);
        SetFocus(nullptr);
        // When the closing window is active, keyboard focus goes to its owner, if it has one.
        if (::GetActiveWindow() == hwnd_) {
            if (HWND owner = ::GetWindow(hwnd_, GW_OWNER)) ::SetFocus(owner);
        }
        hwndTooltip_.reset();
        lastTooltip_ = nullptr;
        return false;
    case WM_MOUSEMOVE:
        return OnMouseMove(wParam, lParam);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        return OnButtonDown(msg, wParam, lParam);
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP:
        return OnButtonUp(msg, wParam, lParam);
    case WM_CONTEXTMENU:
        if (root_ && pushed_) {
            ReleaseCapture();
            // The event's lParam is the pushed control. Clearing pushed_ afterwards ends the
            // press.
            SendEvent(pushed_, UIEVENT_CONTEXTMENU, wParam, reinterpret_cast<LPARAM>(pushed_));
            pushed_ = nullptr;
        }
        return false;
    case WM_MOUSEWHEEL: {
        if (!root_) return false;
        POINT pt = PointFromLParam(lParam);
        ::ScreenToClient(hwnd_, &pt);
        lastMousePos_ = pt;
        CControlUI* control = FindControl(pt);
        if (!control || control->GetManager() != this) return false;
        const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
        // wParam is 1 for a negative delta and 0 otherwise; a delta of -120 gives 1, and 120 gives
        // 0.
        SendEvent(control, UIEVENT_SCROLLWHEEL, delta < 0 ? 1 : 0, lParam);
        // Refresh the hover state at the new content position.
        ::SendMessageW(hwnd_, WM_MOUSEMOVE, 0, MAKELPARAM(lastMousePos_.x, lastMousePos_.y));
        return false;
    }
    case WM_MOUSEHOVER:
        return OnMouseHover(wParam, lParam, result);
    case WM_MOUSELEAVE:
        OnMouseLeave();
        return false;
    case WM_SETCURSOR: {
        if (!root_ || LOWORD(lParam) != HTCLIENT) return false;
        // While captured, no control is asked; answering TRUE keeps the current cursor.
        if (mouseCapture_) {
            result = TRUE;
            return true;
        }
        POINT pt;
        ::GetCursorPos(&pt);
        ::ScreenToClient(hwnd_, &pt);
        CControlUI* control = FindControl(pt);
        if (!control || !(control->GetControlFlags() & UIFLAG_SETCURSOR)) return false;
        SendEvent(control, UIEVENT_SETCURSOR, wParam, lParam);
        result = TRUE;
        return true;
    }
    case WM_KEYDOWN:
        if (!focus_) return false;
        {
            ControlEvent e = MakeEvent(UIEVENT_KEYDOWN, focus_, wParam, lParam);
            e.chKey = static_cast<WCHAR>(wParam);
            // keyControl_ remembers the receiver, so the matching WM_KEYUP goes to it even if
            // focus moves in between.
            keyControl_ = focus_;
            focus_->Event(e);
        }
        return false;
    case WM_KEYUP:
        if (!keyControl_) return false;
        {
            ControlEvent e = MakeEvent(UIEVENT_KEYUP, keyControl_, wParam, lParam);
            e.chKey = static_cast<WCHAR>(wParam);
            CControlUI* control = keyControl_;
            // It is cleared before the event, so a handler that triggers another key-up finds no
            // receiver.
            keyControl_ = nullptr;
            control->Event(e);
        }
        return false;
    case WM_CHAR:
        if (!focus_) return false;
        {
            ControlEvent e = MakeEvent(UIEVENT_CHAR, focus_, wParam, lParam);
            e.chKey = static_cast<WCHAR>(wParam);
            focus_->Event(e);
        }
        return false;
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_NOTIFY: {
        // Reflected to the child window that sent it.
        HWND child = nullptr;
        if (msg == WM_NOTIFY) {
            const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
            if (hdr) child = hdr->hwndFrom;
        } else {
            child = reinterpret_cast<HWND>(lParam);
        }
        if (!child || !::IsWindow(child)) return false;
        const UINT reflected = msg == WM_COMMAND ? 0x2111 : msg + 0x2000;
        // The sending child gets the reflected message. A WM_NOTIFY answer is always returned; the
        // others are returned only when nonzero, so zero lets default handling go on.
        const LRESULT r = ::SendMessageW(child, reflected, wParam, lParam);
        if (msg == WM_NOTIFY) {
            result = r;
            return true;
        }
        if (r != 0) {
            result = r;
            return true;
        }
        return false;
    }
    case WM_GETMINMAXINFO: {
        MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (!info) return false;
        // A limit of zero or less leaves the system's value in place.
        if (minInfo_.cx > 0) info->ptMinTrackSize.x = minInfo_.cx;
        if (minInfo_.cy > 0) info->ptMinTrackSize.y = minInfo_.cy;
        if (maxInfo_.cx > 0) info->ptMaxTrackSize.x = maxInfo_.cx;
        if (maxInfo_.cy > 0) info->ptMaxTrackSize.y = maxInfo_.cy;
        return false;
    }
    default:
        return false;
    }
}

bool CPaintManagerUI::OnMouseMove(WPARAM wParam, LPARAM lParam) {
    // (a) Hover and leave tracking.
    if (!mouseTracking_) {
        // TrackMouseEvent arms tracking once. mouseTracking_ stays set until OnMouseHover or
        // OnMouseLeave clears it, and the next move arms it again. Once a tooltip exists, the
        // hover delay follows the tooltip's initial delay.
        TRACKMOUSEEVENT tme = {sizeof(tme)};
        tme.dwFlags = TME_HOVER | TME_LEAVE;
        tme.hwndTrack = hwnd_;
        tme.dwHoverTime = hwndTooltip_ ? static_cast<DWORD>(::SendMessageW(hwndTooltip_.get(), TTM_GETDELAYTIME,
                                                                          TTDT_INITIAL, 0))
                                       : hoverTime_;
        ::TrackMouseEvent(&tme);
        mouseTracking_ = true;
    }
    // (b) Where the mouse is.
    const POINT previous = lastMousePos_;
    const POINT pt = PointFromLParam(lParam);
    lastMousePos_ = pt;
    CControlUI* control = FindControl(pt);
    // (c) Hover changes while the mouse is free.
    if (!mouseCapture_) {
        if (control && control->GetManager() != this) return false;
        if (control != hover_ && hover_) {
            // Every control that asked for leave notice hears of it as well, through a copy, since
            // handlers may unregister.
            const auto leaving = mouseLeaveNeeded_;
            for (CControlUI* c : leaving) SendEvent(c, UIEVENT_MOUSELEAVE);
            CControlUI* old = hover_;
            // hover_ is cleared before the leave event, so a handler does not see the control as
            // still hovered.
            hover_ = nullptr;
            SendEvent(old, UIEVENT_MOUSELEAVE);
            HideTooltip();
        }
        if (control != hover_ && control) {
            hover_ = control;
            SendEvent(control, UIEVENT_MOUSEENTER);
        }
    }
    // (d) Dragging the pressed control, or plain moves.
    if (pushed_) {
        const bool leftDown = (wParam & MK_LBUTTON) != 0;
        CControlUI* draggable = pushed_;
        while (draggable && !draggable->IsDragEnabled()) draggable = draggable->GetParent();
        // A drag begins more than 4 pixels from the press point on either axis. Pressed at
        // (10,10), a move to (15,10) gives 5 > 4, and BEGINDRAG goes to the pressed control or its
        // nearest drag-enabled ancestor.
        if (draggable && leftDown &&
            (std::abs(pt.x - dragStart_.x) > 4 || std::abs(pt.y - dragStart_.y) > 4)) {
            SendEvent(draggable, UIEVENT_BEGINDRAG, wParam, lParam);
            return false;
        }
        if (pushed_->IsDragMoveEnabled() && leftDown) {
            if (pt.x != previous.x || pt.y != previous.y) {
                // The first real move sends DRAGMOVEBEGIN and later ones send DRAGMOVING; a move
                // to the same point sends nothing. OnButtonDown and OnButtonUp reset dragMoving_.
                SendEvent(pushed_, dragMoving_ ? UIEVENT_DRAGMOVING : UIEVENT_DRAGMOVEBEGIN, wParam, lParam);
                dragMoving_ = true;
            }
        } else {
            SendEvent(pushed_, UIEVENT_MOUSEMOVE, wParam, lParam);
        }
    } else if (control) {
        SendEvent(control, UIEVENT_MOUSEMOVE, wParam, lParam);
    }
    return false;
}

bool CPaintManagerUI::OnButtonDown(UINT msg, WPARAM wParam, LPARAM lParam) {
    // A left click takes keyboard focus for the window unless noActivate_ is set.
    if (msg == WM_LBUTTONDOWN && !noActivate_) ::SetFocus(hwnd_);
    if (!root_) return false;
    const POINT pt = PointFromLParam(lParam);
    lastMousePos_ = pt;
    dragStart_ = pt;
    CControlUI* control = FindControl(pt);
    // A control owned by another manager is left to that manager.
    if (!control || control->GetManager() != this) return false;
    SetCapture();
    pushed_ = control;
    dragMoving_ = false;
    int kind = UIEVENT_BUTTONDOWN;
    if (msg == WM_LBUTTONDBLCLK) kind = UIEVENT_DBLCLICK;
    else if (msg == WM_RBUTTONDOWN) kind = UIEVENT_RBUTTONDOWN;
    else if (msg == WM_MBUTTONDOWN) kind = UIEVENT_MBUTTONDOWN;
    // A double click does not move control focus here; the button-down that comes before it
    // already did.
    if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN) control->SetFocus();
    SendEvent(control, kind, wParam, lParam);
    return false;
}

bool CPaintManagerUI::OnButtonUp(UINT msg, WPARAM wParam, LPARAM lParam) {
    const POINT pt = PointFromLParam(lParam);
    lastMousePos_ = pt;
    if (msg == WM_RBUTTONUP) {
        // A right-button release goes to the pressed control if there is one, else to the control
        // under the point.
        CControlUI* control = pushed_ ? pushed_ : FindControl(pt);
        ReleaseCapture();
        if (control && control->GetManager() == this) SendEvent(control, UIEVENT_RBUTTONUP, wParam, lParam);
        // A control that uses a context menu stays pushed, so the WM_CONTEXTMENU that follows can
        // reach it.
        if (pushed_ && !pushed_->IsContextMenuUsed()) pushed_ = nullptr;
        return false;
    }
    if (!pushed_) return false;
    ReleaseCapture();
    CControlUI* control = pushed_;
    if (msg == WM_MBUTTONUP) {
        pushed_ = nullptr;
        SendEvent(control, UIEVENT_MBUTTONUP, wParam, lParam);
        return false;
    }
    const bool wasDragMoving = dragMoving_;
    dragMoving_ = false;
    SendEvent(control, UIEVENT_BUTTONUP, wParam, lParam);
    // The end of a drag-move is sent only if the button-up handler left the same control pushed.
    if (wasDragMoving && pushed_ == control) SendEvent(control, UIEVENT_DRAGMOVEEND, wParam, lParam);
    pushed_ = nullptr;
    return false;
}

bool CPaintManagerUI::OnMouseHover(WPARAM wParam, LPARAM lParam, LRESULT& result) {
    mouseTracking_ = false;
    const POINT pt = PointFromLParam(lParam);
    CControlUI* control = FindControl(pt);
    if (!control) return false;
    SendEvent(control, UIEVENT_MOUSEHOVER, wParam, lParam);
    // The tooltip is set up once per control until lastTooltip_ changes. OnMouseLeave, WM_CLOSE
    // and ReapObjects reset it. A control without text is still recorded but shows nothing.
    if (control != lastTooltip_) {
        lastTooltip_ = control;
        if (!control->GetToolTip().empty()) ShowTooltip(control);
    }
    result = 0;
    return true;
}

void CPaintManagerUI::OnMouseLeave() {
    HideTooltip();
    if (mouseTracking_) {
        // A move to (-1,-1), outside the client rectangle, is synthesized unless the cursor is
        // really over this active, non-minimized window's client area. Either way, OnMouseMove
        // then refreshes or ends the hover state.
        POINT pt = {-1, -1};
        POINT cursor;
        ::GetCursorPos(&cursor);
        RECT rc;
        ::GetClientRect(hwnd_, &rc);
        POINT client = cursor;
        ::ScreenToClient(hwnd_, &client);
        if (::GetActiveWindow() == hwnd_ && !::IsIconic(hwnd_) && ::PtInRect(&rc, client) &&
            ::SendMessageW(hwnd_, WM_NCHITTEST, 0, MAKELPARAM(cursor.x, cursor.y)) == HTCLIENT)
            pt = client;
        ::SendMessageW(hwnd_, WM_MOUSEMOVE, 0, MAKELPARAM(pt.x, pt.y));
    }
    mouseTracking_ = false;
    lastTooltip_ = nullptr;
}

// ---------------------------------------------------------------------------
// Tooltips

void CPaintManagerUI::ShowTooltip(CControlUI* control) {
    // Text and TOOLINFO live in members because the tooltip window is handed pointers into them.
    toolTipText_ = control->GetToolTip();
    toolTip_ = {};
    toolTip_.cbSize = TTTOOLINFOW_V2_SIZE;
    toolTip_.uFlags = TTF_IDISHWND;
    toolTip_.hwnd = hwnd_;
    toolTip_.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    toolTip_.hinst = GetInstance();
    toolTip_.lpszText = const_cast<wchar_t*>(toolTipText_.c_str());
    toolTip_.rect = control->GetPos();
    if (!hwndTooltip_) {
        // The static local runs the common-controls setup once per process.
        static const bool commonControls = [] {
            INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
            return ::InitCommonControlsEx(&icc) != FALSE;
        }();
        (void)commonControls;
        hwndTooltip_.reset(::CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                                             nullptr, GetInstance(), nullptr));
        if (!hwndTooltip_) return;
        ::SendMessageW(hwndTooltip_.get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&toolTip_));
        ::SendMessageW(hwndTooltip_.get(), TTM_SETMAXTIPWIDTH, 0, control->GetToolTipWidth());
        ::SendMessageW(hwndTooltip_.get(), TTM_SETTIPBKCOLOR, tooltipBkColor_, 0);
        ::SendMessageW(hwndTooltip_.get(), TTM_SETTIPTEXTCOLOR, tooltipTextColor_, 0);
    }
    ::SendMessageW(hwndTooltip_.get(), TTM_SETMAXTIPWIDTH, 0, control->GetToolTipWidth());
    ::SendMessageW(hwndTooltip_.get(), TTM_SETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&toolTip_));
    ::SendMessageW(hwndTooltip_.get(), TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&toolTip_));
}

void CPaintManagerUI::HideTooltip() {
    if (hwndTooltip_) ::SendMessageW(hwndTooltip_.get(), TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&toolTip_));
}

// ---------------------------------------------------------------------------
// Focus and Tab

void CPaintManagerUI::SetFocus(CControlUI* control) {
    // focus_ is cleared before the old control's events, so its handlers see no focus. The
    // killfocus notification carries the new control in wParam.
    if (control == focus_) return;
    if (control && hwnd_ && ::GetFocus() != hwnd_) ::SetFocus(hwnd_);
    CControlUI* old = focus_;
    if (old) {
        focus_ = nullptr;
        SendEvent(old, UIEVENT_KILLFOCUS);
        SendNotify(old, L"killfocus", reinterpret_cast<WPARAM>(control));
        const auto views = focusViews_;
        for (CControlUI* view : views)
            if (IsInside(view, old) && !IsInside(view, control)) SendNotify(view, L"killfocusview");
    }
    // A control that is hidden, disabled or owned by another manager does not take focus. The old
    // focus is still lost, leaving focus_ null.
    if (control && control->GetManager() == this && control->IsVisible() && control->IsEnabled()) {
        focus_ = control;
        SendEvent(control, UIEVENT_SETFOCUS);
        SendNotify(control, L"setfocus");
        const auto views = focusViews_;
        for (CControlUI* view : views)
            if (IsInside(view, control) && !IsInside(view, old)) SendNotify(view, L"setfocusview");
    }
}

// Focus is assigned later. Setting focusNeeded_ and forcing a layout defers it, and focus_ is
// cleared now.
void CPaintManagerUI::SetFocusNeeded(CControlUI* control) {
    if (hwnd_) ::SetFocus(hwnd_);
    if (!control) return;
    focus_ = nullptr;
    focusNeeded_ = true;
    if (root_) root_->NeedUpdate();
    updateNeeded_ = true;
}

bool CPaintManagerUI::SetNextTabControl(bool forward) {
    if (dockWnd_ || !normalTab_) return false;
    // A forward Tab before a pending layout only sets focusNeeded_ and repaints.
    if (updateNeeded_ && forward) {
        focusNeeded_ = true;
        Invalidate();
        return true;
    }
    if (!root_) return false;
    std::vector<CControlUI*> order;
    root_->FindControl(CollectControls, &order, UIFIND_VISIBLE | UIFIND_ENABLED | UIFIND_ME_FIRST);
    const auto first = std::find_if(order.begin(), order.end(), IsTabStop);
    if (first == order.end()) return false;
    const auto last = std::find_if(order.rbegin(), order.rend(), IsTabStop);
    CControlUI* next = nullptr;
    // Take the order [A tab stop, L label, B tab stop] with focus on L. Forward gives B and
    // backward gives A. Forward from B finds nothing and wraps to A.
    const auto at = std::find(order.begin(), order.end(), focus_);
    if (at != order.end()) {
        if (forward) {
            const auto after = std::find_if(at + 1, order.end(), IsTabStop);
            if (after != order.end()) next = *after;
        } else {
            const auto before = std::find_if(std::make_reverse_iterator(at), order.rend(), IsTabStop);
            if (before != order.rend()) next = *before;
        }
    }
    // Past either end, or nothing focused: wrap around.
    if (!next) next = forward ? *first : *last;
    SetFocus(next);
    return true;
}

bool CPaintManagerUI::OnTabKey(bool shift) {
    if (tabList_.empty()) {
        SetNextTabControl(!shift);
        return true;
    }
    // The registered controls in order; Shift walks the same way.
    int start = lastTabIndex_;
    const auto at = std::find(tabList_.begin(), tabList_.end(), focus_);
    if (focus_ && at != tabList_.end()) start = static_cast<int>(at - tabList_.begin());
    const int count = static_cast<int>(tabList_.size());
    std::vector<CControlUI*> gone;
    // With count 3 and start -1 (nothing yet), step 1 gives ((0 % 3) + 3) % 3 = 0. From start 2,
    // step 1 wraps to 0. At most one full round is tried.
    for (int step = 1; step <= count; ++step) {
        const int index = ((start + step) % count + count) % count;
        CControlUI* control = tabList_[index];
        // Entries no longer under the root are collected and dropped after the loop, so indexes
        // into tabList_ stay valid during the walk.
        if (!root_ || !IsInside(root_, control)) {
            gone.push_back(control);
            continue;
        }
        // Hidden and disabled controls cannot take the focus: skipped.
        if (!control->IsVisible() || !control->IsEnabled()) continue;
        SetFocus(control);
        lastTabIndex_ = index;
        break;
    }
    for (CControlUI* control : gone) RemoveTabControl(control);
    // After removals, lastTabIndex_ is taken from the focused control's new position.
    if (!gone.empty() && focus_) {
        const auto now = std::find(tabList_.begin(), tabList_.end(), focus_);
        if (now != tabList_.end()) lastTabIndex_ = static_cast<int>(now - tabList_.begin());
    }
    return true;
}

bool CPaintManagerUI::PreMessageHandler(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // 1. Pre-message filters.
    {
        const auto filters = preMessageFilters_;
        for (IMessageFilterUI* filter : filters) {
            if (std::find(preMessageFilters_.begin(), preMessageFilters_.end(), filter) == preMessageFilters_.end())
                continue;
            bool handled = false;
            const LRESULT r = filter->MessageHandler(msg, wParam, lParam, handled);
            if (handled) {
                result = r;
                return true;
            }
        }
    }
    switch (msg) {
    case WM_KEYDOWN: {
        if (wParam != VK_TAB) return false;
        // 2. Tab: edit boxes that want it keep it.
        if (focus_ && focus_->IsVisible() && focus_->IsEnabled()) {
            const std::wstring cls = focus_->GetClass();
            if (cls.find(L"RichEditUI") != std::wstring::npos && focus_->IsWantTab()) return false;
            if (cls.find(L"WkeWebkitUI") != std::wstring::npos) return false;
        }
        // Tab is reported handled, so the key-down is not handed on to the window.
        OnTabKey(::GetKeyState(VK_SHIFT) < 0);
        result = 0;
        return true;
    }
    case WM_SYSCHAR: {
        // 3. Alt + a shortcut character.
        if (!root_) return false;
        ShortcutSearch s{static_cast<WCHAR>(wParam), false};
        // The found control gets focus and is then activated.
        CControlUI* control =
            root_->FindControl(MatchShortcut, &s, UIFIND_ENABLED | UIFIND_ME_FIRST | UIFIND_TOP_FIRST);
        if (!control) return false;
        control->SetFocus();
        control->Activate();
        result = 0;
        return true;
    }
    case WM_SYSKEYDOWN:
        // 4. Other system keys go to the focused control.
        if (focus_) {
            ControlEvent e = MakeEvent(UIEVENT_SYSKEY, focus_, wParam, lParam);
            e.chKey = static_cast<WCHAR>(wParam);
            focus_->Event(e);
        }
        return false;
    default:
        return false;
    }
}

bool CPaintManagerUI::TranslateAccelerator(MSG* msg) {
    // An accelerator that returns 0 claims the message. The loop walks a copy, so accelerators may
    // unregister during the call.
    const auto accelerators = accelerators_;
    for (ITranslateAccelerator* a : accelerators)
        if (a->TranslateAccelerator(msg) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Control timers

bool CPaintManagerUI::SetControlTimer(CControlUI* control, UINT id, UINT elapse) {
    if (!control || !hwnd_) return false;
    for (TimerInfo& t : timers_) {
        if (t.sender == control && t.localId == id && t.hwnd == hwnd_) {
            if (!t.killed) return false;  // a live timer is left alone
            // Restarting a killed entry reuses its window timer id.
            if (!::SetTimer(hwnd_, t.winTimer, elapse, nullptr)) return false;
            t.killed = false;
            return true;
        }
    }
    // Window timer ids cycle through 17..239 (ids below stay free for the
    // window's own timers); an id still held by another entry of this window
    // is skipped, so two controls never share one window timer.
    constexpr UINT kFirst = 17, kSpan = 240 - kFirst;
    UINT winTimer = 0;
    for (UINT tries = 0; tries < kSpan; ++tries) {
        // Counter 239 gives 240 % 240 = 0, which is raised to 17. At most 223 candidates are
        // checked; if all are taken, winTimer stays 0 and the call fails.
        timerCounter_ = (timerCounter_ + 1) % 240;
        if (timerCounter_ < kFirst) timerCounter_ = kFirst;
        const bool used = std::any_of(timers_.begin(), timers_.end(), [this](const TimerInfo& t) {
            return t.hwnd == hwnd_ && t.winTimer == timerCounter_;
        });
        if (!used) {
            winTimer = timerCounter_;
            break;
        }
    }
    if (winTimer == 0) return false;
    if (!::SetTimer(hwnd_, winTimer, elapse, nullptr)) return false;
    timers_.push_back(TimerInfo{control, id, hwnd_, winTimer, false});
    return true;
}

bool CPaintManagerUI::KillControlTimer(CControlUI* control, UINT id) {
    for (TimerInfo& t : timers_) {
        if (t.sender == control && t.localId == id && t.hwnd == hwnd_) {
            if (!t.killed && ::IsWindow(hwnd_)) ::KillTimer(hwnd_, t.winTimer);
            // The entry is kept and marked killed, so SetControlTimer can restart it under the
            // same window id, and WM_TIMER skips it meanwhile.
            t.killed = true;
            return true;
        }
    }
    return false;
}

void CPaintManagerUI::KillControlTimers(CControlUI* control) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        // Only entries of this manager's window are removed; the entries leave the list entirely.
        if (it->sender == control && it->hwnd == hwnd_) {
            if (!it->killed && hwnd_ && ::IsWindow(hwnd_)) ::KillTimer(hwnd_, it->winTimer);
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

void CPaintManagerUI::RemoveAllTimers() {
    for (TimerInfo& t : timers_) {
        // Each live timer is killed on its own window while that window exists, before the list is
        // emptied.
        if (!t.killed && t.hwnd && ::IsWindow(t.hwnd)) ::KillTimer(t.hwnd, t.winTimer);
        t.killed = true;
    }
    timers_.clear();
}

// ---------------------------------------------------------------------------
// Message loop

bool CPaintManagerUI::TranslateMessage(const MSG* msg) {
    // Managers are looked up in the process-wide list, and accelerators receive a copy of the
    // message.
    const auto& managers = detail::Process().managers;
    MSG copy = *msg;
    const LONG_PTR style = ::GetWindowLongPtrW(msg->hwnd, GWL_STYLE);
    bool child = (style & WS_CHILD) != 0;
    if (!child) {
        // The native edit pop-up of an edit control counts as a child.
        HWND parent = ::GetParent(msg->hwnd);
        if (parent && (::GetWindowLongPtrW(parent, GWL_EXSTYLE) & WS_EX_LAYERED)) {
            wchar_t cls[64] = {};
            ::RealGetWindowClassW(msg->hwnd, cls, 64);
            child = std::wcscmp(cls, L"EditWnd") == 0;
        }
    }
    // For a child window, every manager whose window is the target or one of its ancestors gets
    // accelerators and pre-message filters. Pre-message results are ignored and false is returned,
    // so the message is still dispatched.
    if (child) {
        const auto list = managers;
        for (CPaintManagerUI* m : list) {
            for (HWND parent = ::GetParent(msg->hwnd); parent; parent = ::GetParent(parent)) {
                if (m->GetPaintWindow() != msg->hwnd && m->GetPaintWindow() != parent) continue;
                if (m->TranslateAccelerator(&copy)) return true;
                LRESULT ignored = 0;
                m->PreMessageHandler(msg->message, msg->wParam, msg->lParam, ignored);
            }
        }
        return false;
    }
    // For a top-level window, the first manager that owns it decides. PreMessageHandler's result
    // says whether dispatch is skipped.
    for (CPaintManagerUI* m : managers) {
        if (m->GetPaintWindow() != msg->hwnd) continue;
        if (m->TranslateAccelerator(&copy)) return true;
        LRESULT result = 0;
        return m->PreMessageHandler(msg->message, msg->wParam, msg->lParam, result);
    }
    return false;
}

void CPaintManagerUI::MessageLoop() {
    MSG msg = {};
    // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_HOTKEY) {
            bool handled = false;
            LRESULT r = 0;
            const auto filters = detail::Process().hotKeyFilters;
            for (IMessageFilterUI* f : filters) {
                r = f->MessageHandler(msg.message, msg.wParam, msg.lParam, handled);
                if (handled) break;
            }
            // A handled hot key is still dispatched when its filter returned 0; otherwise it is
            // swallowed. Unhandled hot keys take the normal path below.
            if (handled) {
                if (r == 0) {
                    ::TranslateMessage(&msg);
                    ::DispatchMessageW(&msg);
                }
                continue;
            }
        }
        if (!CPaintManagerUI::TranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

}  // namespace SkinUI
