// The base control: identity, text, geometry and its DPI scaling, state
// flags, the tree search and invalidation. Events, attributes and painting
// are in uicontrol_events.cpp, uicontrol_attributes.cpp and uicontrol_paint.cpp.
#include "ui/control/uicontrol.h"

#include <cwchar>

#include "ui/manager/uimanager.h"

namespace SkinUI {
namespace {

// Each search resumes just past the inserted text, so a replacement that contains `from` is not
// scanned again. For example, "a{\n}b" with "{\n}" replaced by CR LF becomes "a\r\nb".
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// An inverted rectangle collapses to zero width or height at its left or top edge. For example,
// {10,0,4,5} becomes {10,0,10,5}.
RECT Normalised(RECT rc) {
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    return rc;
}

// A zero or negative width or height counts as empty, so a rectangle that Normalised has collapsed
// is empty too.
bool IsEmptyRect(const RECT& rc) { return rc.right <= rc.left || rc.bottom <= rc.top; }

}  // namespace

// ---------------------------------------------------------------------------
// Life

CControlUI::CControlUI() = default;

// The OnDestroy delegates run first, while the control and its attributes are still intact. After
// that the custom attributes are cleared, and an attached control is handed to the manager's
// ReapObjects.
CControlUI::~CControlUI() {
    OnDestroy(this);
    RemoveAllCustomAttribute();
    if (manager_) manager_->ReapObjects(this);
}

// ---------------------------------------------------------------------------
// Identity

std::wstring CControlUI::GetName() const { return name_; }

// An unchanged name returns early so the manager is not told. The old name is copied before the
// overwrite so RenameControl receives both the old and the new name.
void CControlUI::SetName(const std::wstring& name) {
    if (name == name_) return;
    const std::wstring old = name_;
    name_ = name;
    if (manager_) manager_->RenameControl(this, old, name_);
}

const wchar_t* CControlUI::GetClass() const { return L"ControlUI"; }

// Only "Control" answers here, and a null name returns nullptr. Derived classes answer their own
// names.
void* CControlUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"Control") == 0) return this;
    return nullptr;
}

UINT CControlUI::GetControlFlags() const { return 0; }

bool CControlUI::Activate() { return IsVisible() && IsEnabled(); }

CPaintManagerUI* CControlUI::GetManager() const { return manager_; }

// Init runs only when `init` is set and a parent is given. A control attached without a parent is
// stored but not initialised here.
void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    manager_ = manager;
    parent_ = parent;
    if (init && parent_) Init();
}

CControlUI* CControlUI::GetParent() const { return parent_; }

// ---------------------------------------------------------------------------
// Text

std::wstring CControlUI::GetText() const { return text_; }

// The comparison uses the incoming raw text, while the stored text has already had "{\n}"
// replaced. So setting the same text with "{\n}" twice still reassigns it and fires OnTextChanged
// and Invalidate again.
void CControlUI::SetText(const std::wstring& text) {
    if (text_ == text) return;
    text_ = text;
    ReplaceAll(text_, L"{\\n}", L"\r\n");
    OnTextChanged();
    Invalidate();
}

bool CControlUI::IsResourceText() const { return resourceText_; }

// An unchanged flag returns early, so there is no repaint.
void CControlUI::SetResourceText(bool resource) {
    if (resourceText_ == resource) return;
    resourceText_ = resource;
    Invalidate();
}

// ---------------------------------------------------------------------------
// Drag and drop

bool CControlUI::IsDragEnabled() const { return dragEnabled_; }
void CControlUI::SetDragEnable(bool enable) { dragEnabled_ = enable; }
bool CControlUI::IsDropEnabled() const { return dropEnabled_; }
void CControlUI::SetDropEnable(bool enable) { dropEnabled_ = enable; }

// A drop-enabled control sends the notification with the data pointer as lParam. Otherwise the
// call passes to the parent and climbs until a drop-enabled ancestor handles it. With no such
// ancestor the event is dropped.
#define SKINUI_DROP_EVENT(method, type)                          \
    void CControlUI::method(void* data) {                        \
        if (dropEnabled_)                                        \
            Notify(type, 0, reinterpret_cast<LPARAM>(data));     \
        else if (parent_)                                        \
            parent_->method(data);                               \
    }
SKINUI_DROP_EVENT(OnDragEnter, L"dragenter")
SKINUI_DROP_EVENT(OnDragOver, L"dragover")
SKINUI_DROP_EVENT(OnDragLeave, L"dragleave")
SKINUI_DROP_EVENT(OnDragEnd, L"dragend")
SKINUI_DROP_EVENT(OnDrop, L"drop")
#undef SKINUI_DROP_EVENT

// ---------------------------------------------------------------------------
// Position

RECT CControlUI::GetRelativePos() const {
    // The parent's top-left is subtracted. For example, an item at {110,50,160,70} in a parent at
    // {100,40,...} gives {10,10,60,30}.
    RECT rc = rcItem_;
    if (parent_) {
        const RECT& p = parent_->GetPos();
        ::OffsetRect(&rc, -p.left, -p.top);
    }
    return rc;
}

RECT CControlUI::GetClientPos() const { return rcItem_; }

const RECT& CControlUI::GetPos() const { return rcItem_; }

void CControlUI::SetPos(RECT rc, bool needInvalidate) {
    // 1. Normalise and store; remember what to repaint.
    rc = Normalised(rc);
    // On the first placement the old rectangle is empty, so only the new one is invalidated.
    // Otherwise the old rectangle is kept and later unioned with the new one, so both places
    // repaint.
    RECT invalidate = IsEmptyRect(rcItem_) ? rc : rcItem_;
    rcItem_ = rc;
    // Without a manager the rectangle is only stored: no centring, no size delegates, no repaint,
    // and updateNeeded_ stays as it was.
    if (!manager_) return;

    // 2. Centring inside the parent's full rectangle.
    if (!float_ && parent_) {
        const RECT& p = parent_->GetPos();
        const int w = rcItem_.right - rcItem_.left;
        const int h = rcItem_.bottom - rcItem_.top;
        // Centring keeps the size and uses integer division. For example, with the parent's left
        // at 100, its width 300 and w 81, left = 100 + 150 - 40 = 210 and right = 291.
        if (horzPaddingCenter_) {
            rcItem_.left = p.left + (p.right - p.left) / 2 - w / 2;
            rcItem_.right = rcItem_.left + w;
        }
        if (vertPaddingCenter_) {
            rcItem_.top = p.top + (p.bottom - p.top) / 2 - h / 2;
            rcItem_.bottom = rcItem_.top + h;
        }
    }

    // 3. Size delegates (not re-entered).
    if (!inSizeDelegates_) {
        // While the OnSize delegates run, a SetPos on this control from inside one of them stores
        // the rectangle but does not fire OnSize again.
        inSizeDelegates_ = true;
        OnSize(this);
        inSizeDelegates_ = false;
    }
    // The layout is now current, so the flag that NeedUpdate set is cleared, even when no repaint
    // follows.
    updateNeeded_ = false;

    // 4. Repaint old and new places, clipped by the ancestors.
    if (needInvalidate && IsVisible()) {
        ::UnionRect(&invalidate, &invalidate, &rcItem_);
        // The repaint area is clipped by each ancestor in turn. A hidden ancestor, or an ancestor
        // the area does not overlap, ends the call with nothing invalidated.
        for (CControlUI* p = parent_; p; p = p->GetParent()) {
            if (!p->IsVisible()) return;
            RECT clipped;
            if (!::IntersectRect(&clipped, &invalidate, &p->GetPos())) return;
            invalidate = clipped;
        }
        manager_->Invalidate(invalidate);
    }
}

// Moving goes through SetPos, so the centring flags of a non-floating control can override the
// horizontal or vertical offset.
void CControlUI::Move(SIZE offset, bool needInvalidate) {
    RECT rc = rcItem_;
    ::OffsetRect(&rc, offset.cx, offset.cy);
    SetPos(rc, needInvalidate);
}

int CControlUI::GetWidth() const { return rcItem_.right - rcItem_.left; }
int CControlUI::GetHeight() const { return rcItem_.bottom - rcItem_.top; }
int CControlUI::GetX() const { return rcItem_.left; }
int CControlUI::GetY() const { return rcItem_.top; }

// ---------------------------------------------------------------------------
// Padding and size

int CControlUI::ScaleValue(int value) const { return manager_ ? manager_->ScaleValue(value) : value; }
RECT CControlUI::ScaleRect(const RECT& rc) const { return manager_ ? manager_->ScaleRect(rc) : rc; }
// Sizes are scaled through the manager's DPI object rather than ScaleValue. A control without a
// manager gets the size unchanged.
SIZE CControlUI::ScaleSize(const SIZE& size) const {
    return manager_ ? manager_->GetDPIObj()->Scale(size) : size;
}

RECT CControlUI::GetPadding() const {
    // With dpiPadding_ off, the stored padding is returned as written.
    if (!dpiPadding_ || !manager_) return padding_;
    // Padding is four distances, not a rectangle: each is scaled alone. The
    // rectangle rule (left/top scaled, then width/height) would make a side
    // depend on the opposite one: "0,76,0,54" at 175 % would get a bottom of
    // 94 where 54 alone scales to 95. Skin authors read this in
    // docs/skins.md.
    return RECT{ScaleValue(padding_.left), ScaleValue(padding_.top), ScaleValue(padding_.right),
                ScaleValue(padding_.bottom)};
}

// Padding is stored unscaled, and the parent lays out again because the child's space changed.
void CControlUI::SetPadding(RECT padding) {
    padding_ = padding;
    NeedParentUpdate();
}

SIZE CControlUI::GetFixedXY() const { return ScaleSize(fixedXY_); }

// A non-floating control's offset affects its parent's layout. A floating one only needs its own
// update.
void CControlUI::SetFixedXY(SIZE xy) {
    fixedXY_ = xy;
    if (!float_) NeedParentUpdate();
    else NeedUpdate();
}

int CControlUI::GetFixedWidth() const { return ScaleValue(fixedSize_.cx); }
// A negative width is ignored and zero is accepted. There is no equality check, so setting the
// same value still asks the parent for an update, unlike the min and max setters.
void CControlUI::SetFixedWidth(int cx) {
    if (cx < 0) return;
    fixedSize_.cx = cx;
    NeedParentUpdate();
}
int CControlUI::GetFixedHeight() const { return ScaleValue(fixedSize_.cy); }
void CControlUI::SetFixedHeight(int cy) {
    if (cy < 0) return;
    fixedSize_.cy = cy;
    NeedParentUpdate();
}
int CControlUI::GetMinWidth() const { return ScaleValue(minSize_.cx); }
void CControlUI::SetMinWidth(int cx) {
    // A negative value or an unchanged one returns early without any layout request.
    if (cx < 0 || minSize_.cx == cx) return;
    minSize_.cx = cx;
    NeedParentUpdate();
}
int CControlUI::GetMaxWidth() const { return ScaleValue(maxSize_.cx); }
void CControlUI::SetMaxWidth(int cx) {
    if (cx < 0 || maxSize_.cx == cx) return;
    maxSize_.cx = cx;
    NeedParentUpdate();
}
int CControlUI::GetMinHeight() const { return ScaleValue(minSize_.cy); }
void CControlUI::SetMinHeight(int cy) {
    if (cy < 0 || minSize_.cy == cy) return;
    minSize_.cy = cy;
    NeedParentUpdate();
}
int CControlUI::GetMaxHeight() const { return ScaleValue(maxSize_.cy); }
void CControlUI::SetMaxHeight(int cy) {
    if (cy < 0 || maxSize_.cy == cy) return;
    maxSize_.cy = cy;
    NeedParentUpdate();
}

SIZE CControlUI::GetFixedSize() const { return SIZE{GetFixedWidth(), GetFixedHeight()}; }

// The available size is ignored; the base control asks only for its scaled fixed size, where 0
// means not fixed.
SIZE CControlUI::EstimateSize(SIZE) { return GetFixedSize(); }

// ---------------------------------------------------------------------------
// Float and DPI

CControlUI::FloatPercent CControlUI::GetFloatPercent() const { return floatPercent_; }
void CControlUI::SetFloatPercent(FloatPercent percent) {
    floatPercent_ = percent;
    NeedParentUpdate();
}
void CControlUI::SetFloatAlign(UINT align) {
    floatAlign_ = align;
    NeedParentUpdate();
}
UINT CControlUI::GetFloatAlign() const { return floatAlign_; }
bool CControlUI::IsDpiPadding() const { return dpiPadding_; }
void CControlUI::SetDpiPadding(bool scaled) {
    dpiPadding_ = scaled;
    NeedParentUpdate();
}
void CControlUI::SetDpiTextPadding(bool scaled) {
    dpiTextPadding_ = scaled;
    Invalidate();
}
bool CControlUI::IsDpiTextPadding() const { return dpiTextPadding_; }
bool CControlUI::IsMouseEnterLeaveReported() const { return reportEnterLeave_; }
void CControlUI::SetMouseEnterLeaveReported(bool report) { reportEnterLeave_ = report; }
void CControlUI::SwitchResource(int) {}
void CControlUI::SetDragMoveEnable(bool enable) { dragMoveEnabled_ = enable; }
bool CControlUI::IsDragMoveEnabled() const { return dragMoveEnabled_; }

// ---------------------------------------------------------------------------
// Tooltip and user data

std::wstring CControlUI::GetToolTip() const { return toolTip_; }
void CControlUI::SetToolTip(const std::wstring& text) {
    toolTip_ = text;
    // The "<n>" marker becomes CR LF. This differs from the "{\n}" marker that SetText uses.
    ReplaceAll(toolTip_, L"<n>", L"\r\n");
}
void CControlUI::SetToolTipWidth(int width) { toolTipWidth_ = width; }
// The width is stored unscaled (300 by default) and scaled on each read.
int CControlUI::GetToolTipWidth() const { return ScaleValue(toolTipWidth_); }
WORD CControlUI::GetCursor() const { return cursor_; }
void CControlUI::SetCursor(WORD cursor) {
    cursor_ = cursor;
    Invalidate();
}
WCHAR CControlUI::GetShortcut() const { return shortcut_; }
void CControlUI::SetShortcut(WCHAR ch) { shortcut_ = ch; }
bool CControlUI::IsContextMenuUsed() const { return menuUsed_; }
void CControlUI::SetContextMenuUsed(bool used) { menuUsed_ = used; }
const std::wstring& CControlUI::GetUserData() const { return userData_; }
void CControlUI::SetUserData(const std::wstring& text) { userData_ = text; }
UINT_PTR CControlUI::GetTag() const { return tag_; }
void CControlUI::SetTag(UINT_PTR tag) { tag_ = tag; }

// ---------------------------------------------------------------------------
// Visibility and input

bool CControlUI::IsVisible() const { return visible_ && internVisible_; }
bool CControlUI::IsOwnVisible() const { return visible_; }

// wasVisible includes the parent-driven flag. While an ancestor hides the control, changing the
// own flag leaves IsVisible unchanged, so no repaint or layout is requested, though focus is still
// dropped.
void CControlUI::SetVisible(bool visible) {
    if (visible_ == visible) return;
    const bool wasVisible = IsVisible();
    visible_ = visible;
    if (focused_ && !visible) focused_ = false;
    if (manager_ && !visible && manager_->GetFocus() == this) manager_->SetFocus(nullptr);
    if (IsVisible() != wasVisible) {
        if (float_)
            Invalidate();
        else
            NeedParentUpdate();
    }
}

// There is no equality check and no repaint; only the manager's focus is cleared when this control
// loses visibility.
void CControlUI::SetInternVisible(bool visible) {
    internVisible_ = visible;
    if (!visible && manager_ && manager_->GetFocus() == this) manager_->SetFocus(nullptr);
}

bool CControlUI::IsEnabled() const { return enabled_; }
void CControlUI::SetEnabled(bool enable) {
    if (enabled_ == enable) return;
    enabled_ = enable;
    Invalidate();
}
bool CControlUI::IsMouseEnabled() const { return mouseEnabled_; }
void CControlUI::SetMouseEnabled(bool enable) { mouseEnabled_ = enable; }
bool CControlUI::IsKeyboardEnabled() const { return keyboardEnabled_; }
void CControlUI::SetKeyboardEnabled(bool enable) { keyboardEnabled_ = enable; }
bool CControlUI::IsFocused() const { return focused_; }
void CControlUI::SetFocus() {
    if (manager_) manager_->SetFocus(this);
}
bool CControlUI::IsFloat() const { return float_; }
void CControlUI::SetFloat(bool isFloat) {
    if (float_ == isFloat) return;
    float_ = isFloat;
    NeedParentUpdate();
}
bool CControlUI::IsDynamic() const { return dynamic_; }
void CControlUI::SetDynamic(bool dynamic) { dynamic_ = dynamic; }

// ---------------------------------------------------------------------------
// Search and initialisation

CControlUI* CControlUI::FindControl(FINDCONTROLPROC proc, LPVOID data, UINT flags) {
    // The checks run in order: visibility, then enabled, then the hit test. A hit test needs
    // `data` to point to a POINT inside the rectangle. A control that passes every check returns
    // what `proc` returns, or nullptr without one.
    if ((flags & UIFIND_VISIBLE) && !IsVisible()) return nullptr;
    if ((flags & UIFIND_ENABLED) && !IsEnabled()) return nullptr;
    if (flags & UIFIND_HITTEST) {
        if (!mouseEnabled_) return nullptr;
        if (!data || !::PtInRect(&rcItem_, *static_cast<POINT*>(data))) return nullptr;
    }
    return proc ? proc(this, data) : nullptr;
}

void CControlUI::Init() {
    // DoInit runs before the OnInit delegates, so the delegates see the control already registered
    // for tabbing.
    DoInit();
    OnInit(this);
}

void CControlUI::DoInit() {
    // The manager keeps each control once, in the order of the first registration.
    if (tabSupport_ && manager_) manager_->AddTabControl(this);
}

// ---------------------------------------------------------------------------
// Update and invalidation

void CControlUI::Invalidate() {
    // The control's rectangle is clipped by every ancestor. A hidden or non-overlapping ancestor
    // cancels the repaint.
    if (!IsVisible() || !manager_) return;
    RECT rc = rcItem_;
    for (CControlUI* p = parent_; p; p = p->GetParent()) {
        RECT clipped;
        if (!p->IsVisible() || !::IntersectRect(&clipped, &rc, &p->GetPos())) return;
        rc = clipped;
    }
    manager_->Invalidate(rc);
}

bool CControlUI::IsUpdateNeeded() const { return updateNeeded_; }

void CControlUI::NeedUpdate() {
    // A hidden control is not marked, and the manager is not asked for an update for it.
    if (!IsVisible()) return;
    updateNeeded_ = true;
    Invalidate();
    if (manager_) manager_->NeedUpdate();
}

void CControlUI::NeedParentUpdate() {
    // A child's size change re-lays out its parent. A control with no parent marks itself instead.
    if (parent_) {
        parent_->NeedUpdate();
        parent_->Invalidate();
    } else {
        NeedUpdate();
    }
    // This runs even when a hidden parent ignored NeedUpdate, so the manager is still asked for an
    // update.
    if (manager_) manager_->NeedUpdate();
}

}  // namespace SkinUI
