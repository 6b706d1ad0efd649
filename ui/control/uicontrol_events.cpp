// The base control's events: the delegates' veto, then the handling by kind
// (focus, cursor, timers, drag, mouse and keys) and the notifications it sends.
#include "ui/control/uicontrol.h"

#include "ui/manager/uimanager.h"

namespace SkinUI {

// ---------------------------------------------------------------------------
// Events

void CControlUI::Event(ControlEvent& event) {
    // The delegates in OnEvent can veto: DoEvent runs only when OnEvent returns true.
    if (OnEvent(&event)) DoEvent(event);
}

void CControlUI::DoEvent(ControlEvent& event) {
    // Cases that return are handled here. Those that break, and any other type, go to the parent's
    // DoEvent at the end.
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
        focused_ = true;
        Invalidate();
        return;
    case UIEVENT_KILLFOCUS:
        focused_ = false;
        Invalidate();
        return;
    case UIEVENT_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, cursor_ ? MAKEINTRESOURCEW(cursor_) : IDC_ARROW));
        return;
    case UIEVENT_TIMER:
        Notify(L"timer", event.wParam, event.lParam);
        return;
    case UIEVENT_CONTEXTMENU:
        // Without context menus in use, the event passes up to the parent.
        if (menuUsed_) {
            Notify(L"menu", event.wParam, event.lParam);
            return;
        }
        break;
    case UIEVENT_BEGINDRAG:
        if (dragEnabled_) {
            Notify(L"begindrag");
            return;
        }
        break;
    case UIEVENT_DRAGMOVEBEGIN:
        if (dragMoveEnabled_) {
            dragging_ = true;
            Notify(L"dragmovebegin", event.wParam, event.lParam);
            return;
        }
        break;
    case UIEVENT_DRAGMOVING:
        if (dragMoveEnabled_) {
            Notify(L"dragmoving", event.wParam, event.lParam);
            return;
        }
        break;
    case UIEVENT_DRAGMOVEEND:
        if (dragMoveEnabled_) {
            dragging_ = false;
            Notify(L"dragmoveend", event.wParam, event.lParam);
            return;
        }
        break;
    case UIEVENT_MOUSEENTER:
    case UIEVENT_MOUSELEAVE:
        // Enter and leave are handled only when the control is enabled and reporting is on.
        // Otherwise they bubble up.
        if (IsEnabled() && reportEnterLeave_) {
            Invalidate();
            Notify(event.Type == UIEVENT_MOUSEENTER ? L"mouseenter" : L"mouseleave");
            return;
        }
        break;
    case UIEVENT_MOUSEHOVER:
        // Hover, move and wheel notify here and still reach the parent as well.
        Notify(L"mousehover", event.wParam, event.lParam);
        if (parent_) parent_->DoEvent(event);
        return;
    case UIEVENT_MOUSEMOVE:
        Notify(L"mousemove", event.wParam, event.lParam);
        if (parent_) parent_->DoEvent(event);
        return;
    case UIEVENT_SCROLLWHEEL:
        Notify(L"mousewheel", event.wParam, event.lParam);
        if (parent_) parent_->DoEvent(event);
        return;
    case UIEVENT_KEYDOWN:
        Notify(L"keydown", event.wParam, event.lParam);
        return;
    case UIEVENT_CHAR:
        // The character goes out as wParam in place of the event's wParam.
        Notify(L"char", event.chKey, event.lParam);
        return;
    default:
        break;
    }
    if (parent_) parent_->DoEvent(event);
}

void CControlUI::Notify(const wchar_t* type, WPARAM wParam, LPARAM lParam, bool queued) {
    // Without a manager the notification is dropped.
    if (manager_) manager_->SendNotify(this, type, wParam, lParam, queued);
}

}  // namespace SkinUI
