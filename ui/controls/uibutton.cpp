/*
 * Implements the push button on the label: a state_ bit set (hot, pushed, captured, disabled,
 * selected) is changed by DoEvent and the setters, and the paint hooks and text colour and font
 * lookups read it to pick per-state images, colours and fonts. When a state's value is unset, they
 * fall back to the label. Mouse and keyboard input end in ActivateWith, which notifies and may
 * switch a named tab layout. Images may also come from one strip image whose frames are cut at
 * first paint.
 */
#include "ui/controls/uibutton.h"

#include <cwchar>

#include "ui/control/uilayout.h"
#include "ui/core/uivalue.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uiimage.h"
#include "ui/render/uirender.h"
#include "ui/core/uitext.h"

namespace SkinUI {

// A button keeps the label's text style (DT_VCENTER | DT_SINGLELINE, left) and
// the arrow cursor: a skin that wants centred text or the hand says so
// (align="center", cursor="hand"), as the shipped skin does.
CButtonUI::CButtonUI() = default;

const wchar_t* CButtonUI::GetClass() const { return L"ButtonUI"; }

void* CButtonUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"Button") == 0) return this;
    return CLabelUI::GetInterface(name);
}

// Tab stop follows keyboard enabling and the cursor flag follows enabling, so a disabled button
// can still be a tab stop.
UINT CButtonUI::GetControlFlags() const {
    return (IsKeyboardEnabled() ? UIFLAG_TABSTOP : 0) | (IsEnabled() ? UIFLAG_SETCURSOR : 0);
}

void CButtonUI::SetButtonState(UINT state) {
    state_ = state;
    Invalidate();
}

void CButtonUI::SetEnabled(bool enable) {
    CLabelUI::SetEnabled(enable);
    // Disabling keeps only UISTATE_SELECTED and adds UISTATE_DISABLED, dropping hot, pushed and
    // captured so a re-enabled button shows no stale press.
    if (enable)
        state_ &= ~UISTATE_DISABLED;
    else
        state_ = (state_ & UISTATE_SELECTED) | UISTATE_DISABLED;  // no hot or pushed leftovers
}

void CButtonUI::SetNormalImage(const std::wstring& image) {
    normalImage_ = image;
    Invalidate();
}
void CButtonUI::SetHotImage(const std::wstring& image) {
    hotImage_ = image;
    Invalidate();
}
void CButtonUI::SetPushedImage(const std::wstring& image) {
    pushedImage_ = image;
    Invalidate();
}
void CButtonUI::SetFocusedImage(const std::wstring& image) {
    focusedImage_ = image;
    Invalidate();
}
void CButtonUI::SetDisabledImage(const std::wstring& image) {
    disabledImage_ = image;
    Invalidate();
}

void CButtonUI::SetStateImage(const std::wstring& image, int count) {
    stateImage_ = image;
    stateCount_ = count;
    Invalidate();  // the frames are cut at the next paint
}

void CButtonUI::DoInit() {
    CLabelUI::DoInit();
    // The frames of a state image are cut when the button first paints
    // (PaintStatusImage): a button that is not shown yet (on a page not
    // selected) costs neither the decoding nor the memory of its image.
}

bool CButtonUI::BuildStateImages(const std::wstring& stateImage, int count, std::wstring& normal, std::wstring& hot,
                                 std::wstring& pushed, std::wstring& disabled) {
    // Nothing is built without a manager to load the image, with a non-positive count, or when the
    // target normal image is already set, so explicit images win.
    if (!manager_ || stateImage.empty() || count <= 0 || !normal.empty()) return false;
    const auto keys = SplitImageAttribute(stateImage);
    std::wstring file = stateImage, resType;
    RECT dest = {};
    // When the value splits into key/value pairs only file or res, restype and dest are kept;
    // otherwise the whole value is the file name.
    if (!keys.empty()) {
        file.clear();
        for (const auto& kv : keys) {
            if (kv.first == L"file" || kv.first == L"res") file = kv.second;
            else if (kv.first == L"restype") resType = kv.second;
            else if (kv.first == L"dest") dest = ParseRect(kv.second.c_str());
        }
    }
    if (file.empty()) return false;
    const ImageInfo* image = manager_->GetImageEx(file, resType, 0, false, nullptr);
    if (!image || image->width <= 0) return false;
    // Frames are equal slices across the width: a 400-pixel strip with count 4 gives w = 100, and
    // frame 2 uses source 200,0,300,h. A count wider than the image gives w = 0.
    const int w = image->width / count;
    const int h = image->height;
    if (w <= 0) return false;
    auto frame = [&](int index) {
        wchar_t buf[1024];
        SkinUI::FormatText(buf, 1024, L"res='%ls' restype='%ls' dest='%d,%d,%d,%d' source='%d,%d,%d,%d'", file.c_str(),
                      resType.c_str(), static_cast<int>(dest.left), static_cast<int>(dest.top),
                      static_cast<int>(dest.right), static_cast<int>(dest.bottom), w * index, 0, w * (index + 1), h);
        return std::wstring(buf);
    };
    normal = frame(0);
    // With two frames hot and pushed share frame 1; a third replaces pushed and only a fourth
    // fills disabled, so otherwise disabled falls back to normal.
    if (count >= 2) hot = pushed = frame(1);
    if (count >= 3) pushed = frame(2);
    if (count >= 4) disabled = frame(3);
    return true;
}

bool CButtonUI::ActivateWith(const wchar_t* notification) {
    // When the base Activate refuses, no notification is sent and no tab is switched.
    if (!CControlUI::Activate()) return false;
    Notify(notification);
    // The layout is looked up by name on each activation; a control that does not answer the
    // TabLayout interface is left alone.
    if (manager_ && !bindTabLayoutName_.empty() && bindTabIndex_ >= 0) {
        CControlUI* target = manager_->FindControl(bindTabLayoutName_);
        if (target) {
            if (auto* tab = static_cast<CTabLayoutUI*>(target->GetInterface(L"TabLayout")))
                tab->SelectItem(bindTabIndex_);
        }
    }
    return true;
}

bool CButtonUI::Activate() { return ActivateWith(L"click"); }

void CButtonUI::DoEvent(ControlEvent& event) {
    // With mouse input off, mouse events go to the parent so the container still reacts; only a
    // parentless button lets the label handle them.
    if (!IsMouseEnabled() && IsMouseEvent(event.Type)) {
        if (parent_)
            parent_->DoEvent(event);
        else
            CLabelUI::DoEvent(event);
        return;
    }
    const bool inside = ::PtInRect(&rcItem_, event.ptMouse) != FALSE;
    switch (event.Type) {
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
        Invalidate();
        break;
    case UIEVENT_KEYDOWN:
        // Space and Return activate only when both the keyboard flag and keyboardActive_ allow it;
        // the label still sees the event.
        if (IsKeyboardEnabled() && keyboardActive_ && (event.chKey == VK_SPACE || event.chKey == VK_RETURN))
            Activate();
        break;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
    case UIEVENT_RBUTTONDOWN:
        if (inside && IsEnabled()) {
            // A press inside an enabled button marks it pushed and captured, which the later moves
            // and release look for; the label never sees the press.
            state_ |= UISTATE_PUSHED | UISTATE_CAPTURED;
            Invalidate();
            Notify(event.Type == UIEVENT_BUTTONDOWN ? L"buttondown"
                   : event.Type == UIEVENT_DBLCLICK ? L"dbclick"
                                                    : L"rbuttondown",
                   event.wParam, event.lParam);
        }
        return;
    case UIEVENT_MOUSEMOVE:
        // While captured, dragging out drops the pushed look and dragging back restores it,
        // repainting only when the bit changed.
        if (state_ & UISTATE_CAPTURED) {
            const UINT before = state_;
            if (inside)
                state_ |= UISTATE_PUSHED;
            else
                state_ &= ~UISTATE_PUSHED;
            if (before != state_) Invalidate();
        }
        break;
    case UIEVENT_BUTTONUP:
    case UIEVENT_RBUTTONUP:
        // A release counts only after a press here; it clears both bits, sends the up
        // notification, and activates only if still inside, so dragging off cancels. Right
        // releases send rclick.
        if (state_ & UISTATE_CAPTURED) {
            state_ &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
            Invalidate();
            const bool right = event.Type == UIEVENT_RBUTTONUP;
            Notify(right ? L"rbuttonup" : L"buttonup", event.wParam, event.lParam);
            if (inside) {
                if (right)
                    ActivateWith(L"rclick");
                else
                    Activate();
            }
        }
        return;
    case UIEVENT_MOUSEENTER:
        if (IsEnabled()) {
            state_ |= UISTATE_HOT;
            Invalidate();
            Notify(L"mouseenter");
        }
        return;
    case UIEVENT_MOUSELEAVE:
        if (IsEnabled()) {
            state_ &= ~UISTATE_HOT;
            Invalidate();
            Notify(L"mouseleave");
        }
        return;
    default:
        break;
    }
    CLabelUI::DoEvent(event);
}

void CButtonUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    const wchar_t* v = value.c_str();
    // Handled names share the one Invalidate at the end; unknown names go to the label and return
    // before it.
    if (name == L"normalimage") SetNormalImage(value);
    else if (name == L"hotimage") SetHotImage(value);
    else if (name == L"pushedimage") SetPushedImage(value);
    else if (name == L"focusedimage") SetFocusedImage(value);
    else if (name == L"disabledimage") SetDisabledImage(value);
    else if (name == L"hotforeimage") hotForeImage_ = value;
    else if (name == L"pushedforeimage") pushedForeImage_ = value;
    else if (name == L"stateimage") SetStateImage(value, stateCount_);
    else if (name == L"statecount") SetStateImage(stateImage_, ParseInt(v));
    else if (name == L"bindtabindex") bindTabIndex_ = ParseInt(v);
    else if (name == L"bindtablayoutname") bindTabLayoutName_ = value;
    else if (name == L"hotbkcolor") hotBkColor_ = ParseColor(v);
    else if (name == L"pushedbkcolor") pushedBkColor_ = ParseColor(v);
    else if (name == L"disabledbkcolor") disabledBkColor_ = ParseColor(v);
    else if (name == L"hottextcolor") hotTextColor_ = ParseColor(v);
    else if (name == L"pushedtextcolor") pushedTextColor_ = ParseColor(v);
    else if (name == L"focusedtextcolor") focusedTextColor_ = ParseColor(v);
    else if (name == L"hotfont") hotFont_ = ParseInt(v);
    else if (name == L"pushedfont") pushedFont_ = ParseInt(v);
    else if (name == L"focuedfont") focusedFont_ = ParseInt(v);
    else if (name == L"KeyboardActive") keyboardActive_ = ParseBoolWord(v);
    else {
        CLabelUI::SetAttribute(name, value);
        return;
    }
    Invalidate();
}

void CButtonUI::PaintBkColor(HDC hDC) {
    DWORD color = 0;
    // Zero means no colour: a state whose colour is zero paints the label's background, and
    // disabled wins over pushed or hot.
    if (!IsEnabled()) color = disabledBkColor_;
    else if (state_ & UISTATE_PUSHED) color = pushedBkColor_;
    else if (state_ & UISTATE_HOT) color = hotBkColor_;
    if (color != 0)
        RenderEngine::DrawColor(hDC, rcItem_, color, ScaleSize(bkColorRound_).cx, ScaleSize(bkColorRound_).cy);
    else
        CLabelUI::PaintBkColor(hDC);
}

bool CButtonUI::PaintByState(HDC hDC, const std::wstring& disabled, const std::wstring& pushed,
                             const std::wstring& hot, const std::wstring& focused, const std::wstring& normal) {
    const std::wstring* first = nullptr;
    // Disabled outranks pushed, pushed outranks hot; focus comes from the control's focus or the
    // UISTATE_FOCUSED bit.
    if (!IsEnabled()) first = &disabled;
    else if (state_ & UISTATE_PUSHED) first = &pushed;
    else if (state_ & UISTATE_HOT) first = &hot;
    else if (IsFocused() || (state_ & UISTATE_FOCUSED)) first = &focused;
    if (first && !first->empty() && DrawImage(hDC, *first)) return true;
    return DrawImage(hDC, normal);
}

void CButtonUI::ListStateImages(std::vector<std::wstring>& images, const std::wstring& disabled,
                                const std::wstring& pushed, const std::wstring& hot, const std::wstring& focused,
                                const std::wstring& normal) const {
    const std::wstring* first = nullptr;
    if (!IsEnabled()) first = &disabled;
    else if (state_ & UISTATE_PUSHED) first = &pushed;
    else if (state_ & UISTATE_HOT) first = &hot;
    else if (IsFocused() || (state_ & UISTATE_FOCUSED)) first = &focused;
    if (first && !first->empty()) images.push_back(*first);
    if (!normal.empty()) images.push_back(normal);
}

void CButtonUI::ListShownImages(std::vector<std::wstring>& images) const {
    CLabelUI::ListShownImages(images);
    ListStateImages(images, disabledImage_, pushedImage_, hotImage_, focusedImage_, normalImage_);
}

void CButtonUI::PaintStatusImage(HDC hDC) {
    // Frames are cut only while no normal image is set, so only the first paint pays for decoding.
    if (normalImage_.empty()) BuildStateImages(stateImage_, stateCount_, normalImage_, hotImage_, pushedImage_, disabledImage_);
    PaintByState(hDC, disabledImage_, pushedImage_, hotImage_, focusedImage_, normalImage_);
}

void CButtonUI::PaintForeImage(HDC hDC) {
    if (IsEnabled()) {
        if ((state_ & UISTATE_PUSHED) && !pushedForeImage_.empty() && DrawImage(hDC, pushedForeImage_)) return;
        if ((state_ & UISTATE_HOT) && !hotForeImage_.empty() && DrawImage(hDC, hotForeImage_)) return;
    }
    CLabelUI::PaintForeImage(hDC);
}

DWORD CButtonUI::CurrentTextColor() const {
    if (IsEnabled()) {
        // Zero means unset, so each state falls back in turn (pushed, hot, focused, then the
        // label); a disabled button uses the label's colour.
        if ((state_ & UISTATE_PUSHED) && pushedTextColor_ != 0) return pushedTextColor_;
        if ((state_ & UISTATE_HOT) && hotTextColor_ != 0) return hotTextColor_;
        if (IsFocused() && focusedTextColor_ != 0) return focusedTextColor_;
    }
    return CLabelUI::CurrentTextColor();
}

int CButtonUI::CurrentFont() const {
    if (IsEnabled()) {
        if ((state_ & UISTATE_PUSHED) && pushedFont_ != -1) return pushedFont_;
        if ((state_ & UISTATE_HOT) && hotFont_ != -1) return hotFont_;
        if (IsFocused() && focusedFont_ != -1) return focusedFont_;
    }
    return CLabelUI::CurrentFont();
}

}  // namespace SkinUI
