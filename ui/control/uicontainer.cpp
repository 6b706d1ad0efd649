/*
 * Implements a generic container control that owns an ordered list of child controls, lays every
 * non-floating child over its inset client rectangle, and can scroll that content with vertical
 * and horizontal scroll bars built through a process-wide factory function. Adding, removing and
 * reordering children call NeedUpdate so layout runs again; SetPos places the children,
 * ProcessScrollBar sizes and places the bars from a required content size, and SetScrollPos shifts
 * the visible non-floating children by the actual scroll delta. Visibility, enablement and manager
 * changes are passed down to children and bars so their state follows the container. FindControl
 * and DoPaint walk the bars, the container itself and the children in a fixed order, clipping
 * non-floating children to the client rectangle.
 */
#include "ui/control/uicontainer.h"

#include <algorithm>
#include <cwchar>

#include "ui/core/uiattrlist.h"
#include "ui/core/uivalue.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uirender.h"

namespace SkinUI {
namespace {

// Factory installed by SetScrollBarMaker; while it is null, EnableScrollBar cannot create bars and
// quietly leaves them absent.
ScrollBarMaker g_scrollBarMaker = nullptr;

// FindControl callback: data points at the wanted name; returning the control on an exact,
// case-sensitive match ends the search, returning null lets it continue.
CControlUI* CALLBACK FindByName(CControlUI* control, LPVOID data) {
    const std::wstring* name = static_cast<const std::wstring*>(data);
    return control->GetName() == *name ? control : nullptr;
}

}  // namespace

void SetScrollBarMaker(ScrollBarMaker maker) { g_scrollBarMaker = maker; }
ScrollBarMaker GetScrollBarMaker() { return g_scrollBarMaker; }

CContainerUI::CContainerUI() = default;

// The container owns its children and bars; bars are deleted through the CControlUI pointer that
// AsControl() returns, the same way EnableScrollBar deletes them.
CContainerUI::~CContainerUI() {
    // Children first: their destruction may still look at the parent.
    for (CControlUI* child : items_) delete child;
    items_.clear();
    if (vScroll_) delete vScroll_->AsControl();
    if (hScroll_) delete hScroll_->AsControl();
    vScroll_ = hScroll_ = nullptr;
}

const wchar_t* CContainerUI::GetClass() const { return L"ContainerUI"; }

// Answers "IContainer" with the interface view and "Container" with the class pointer; a null or
// any other name goes to the base class.
void* CContainerUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"IContainer") == 0) return static_cast<IContainerUI*>(this);
    if (name && std::wcscmp(name, L"Container") == 0) return static_cast<CContainerUI*>(this);
    return CControlUI::GetInterface(name);
}

// ---------------------------------------------------------------------------
// Children

CControlUI* CContainerUI::GetItemAt(int index) const {
    // A negative or too-large index yields null; with 3 children, index 3 returns null.
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    return items_[index];
}

// Linear search by pointer over direct children only; a grandchild or foreign control gives -1.
int CContainerUI::GetItemIndex(CControlUI* control) const {
    const auto it = std::find(items_.begin(), items_.end(), control);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// The target index counts positions after the control is taken out and must be below the current
// count; with A,B,C, SetItemIndex(A, 2) erases A (B,C) and inserts at 2, giving B,C,A.
bool CContainerUI::SetItemIndex(CControlUI* control, int index) {
    const int from = GetItemIndex(control);
    if (from < 0 || index < 0 || index >= static_cast<int>(items_.size())) return false;
    items_.erase(items_.begin() + from);
    items_.insert(items_.begin() + index, control);
    NeedUpdate();
    return true;
}

// Fails when from is out of range, then follows SetItemIndex's rules for to.
bool CContainerUI::MoveItem(int from, int to) {
    CControlUI* control = GetItemAt(from);
    return control && SetItemIndex(control, to);
}

int CContainerUI::GetCount() const { return static_cast<int>(items_.size()); }

// The qualified call binds to this class's AddAt even if a subclass overrides it.
bool CContainerUI::Add(CControlUI* control) { return CContainerUI::AddAt(control, static_cast<int>(items_.size())); }

// On success the container takes ownership: RemoveAt, RemoveAll or the destructor deletes the
// control. Index may equal the count to append. Null, the container itself and a control that is
// already a direct child are refused, and ownership stays with the caller.
bool CContainerUI::AddAt(CControlUI* control, int index) {
    if (!control || control == this) return false;
    if (index < 0 || index > static_cast<int>(items_.size())) return false;
    if (GetItemIndex(control) >= 0) return false;
    items_.insert(items_.begin() + index, control);
    // The new child takes the container's combined visibility, so a child added to a hidden
    // container starts hidden.
    control->SetInternVisible(IsVisible());
    // With a manager, InitControls receives the child with this container as parent; without one
    // only the parent link is set, and a later SetManager on the container passes the manager
    // down.
    if (manager_)
        manager_->InitControls(control, this);
    else
        control->SetManager(nullptr, this, false);
    // A hidden container does not request a relayout for the new child.
    if (IsVisible()) NeedUpdate();
    return true;
}

bool CContainerUI::Remove(CControlUI* control) {
    const int index = GetItemIndex(control);
    if (index < 0) return false;
    return RemoveAt(index);
}

// ReapObjects runs before the control leaves memory so the manager can drop what it holds for it;
// with delayed destroy and a manager, the control is handed over for later cleanup instead of
// being deleted now.
bool CContainerUI::RemoveAt(int index) {
    CControlUI* control = GetItemAt(index);
    if (!control) return false;
    items_.erase(items_.begin() + index);
    if (manager_) manager_->ReapObjects(control);
    if (delayedDestroy_ && manager_)
        manager_->AddDelayedCleanup(control);
    else
        delete control;
    NeedUpdate();
    return true;
}

// The list is swapped out first, so items_ is already empty while each old child is reaped and
// destroyed.
void CContainerUI::RemoveAll() {
    std::vector<CControlUI*> items;
    items.swap(items_);
    for (CControlUI* control : items) {
        if (manager_) manager_->ReapObjects(control);
        if (delayedDestroy_ && manager_)
            manager_->AddDelayedCleanup(control);
        else
            delete control;
    }
    NeedUpdate();
}

// Searches each child's subtree in list order with UIFIND_ALL and returns the first control named
// name; the container itself is never tested.
CControlUI* CContainerUI::FindSubControl(const std::wstring& name) {
    for (CControlUI* child : items_) {
        // A local copy gives the callback a non-const object to point at through LPVOID.
        std::wstring key = name;
        if (CControlUI* found = child->FindControl(FindByName, &key, UIFIND_ALL)) return found;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// State

void CContainerUI::SetVisible(bool visible) {
    // The early return compares the own flag visible_, not the combined visibility.
    if (visible_ == visible) return;
    CControlUI::SetVisible(visible);
    // Children receive IsVisible(), the combined result, so a child of a hidden container reads as
    // hidden even with its own flag set.
    for (CControlUI* child : items_) child->SetInternVisible(IsVisible());
}

// Nested containers repeat this override, so the change reaches the whole subtree.
void CContainerUI::SetInternVisible(bool visible) {
    CControlUI::SetInternVisible(visible);
    for (CControlUI* child : items_) child->SetInternVisible(IsVisible());
}

// Only the bars follow enablement here; children keep their own enabled state.
void CContainerUI::SetEnabled(bool enable) {
    if (enabled_ == enable) return;
    CControlUI::SetEnabled(enable);
    if (vScroll_) vScroll_->AsControl()->SetEnabled(enable);
    if (hScroll_) hScroll_->AsControl()->SetEnabled(enable);
}

// Unlike SetEnabled there is no early return; the bars are updated before the container itself.
void CContainerUI::SetMouseEnabled(bool enable) {
    if (vScroll_) vScroll_->AsControl()->SetMouseEnabled(enable);
    if (hScroll_) hScroll_->AsControl()->SetMouseEnabled(enable);
    CControlUI::SetMouseEnabled(enable);
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    // The base call runs first so manager_ is set before children and bars receive the manager
    // with this container as parent.
    CControlUI::SetManager(manager, parent, init);
    for (CControlUI* child : items_) child->SetManager(manager, this, init);
    if (vScroll_) vScroll_->AsControl()->SetManager(manager, this, init);
    if (hScroll_) hScroll_->AsControl()->SetManager(manager, this, init);
}

RECT CContainerUI::GetInset() const {
    // The raw inset is returned unless DPI scaling is switched on and a manager exists.
    if (!dpiInset_ || !manager_) return inset_;
    // Four distances, each scaled alone, as the padding (CControlUI::GetPadding).
    return RECT{ScaleValue(inset_.left), ScaleValue(inset_.top), ScaleValue(inset_.right), ScaleValue(inset_.bottom)};
}
void CContainerUI::SetInset(RECT inset) {
    inset_ = inset;
    NeedUpdate();
}
void CContainerUI::SetDpiInset(bool scaled) {
    dpiInset_ = scaled;
    NeedUpdate();
}
void CContainerUI::SetDpiChildPadding(bool scaled) {
    dpiChildPadding_ = scaled;
    NeedUpdate();
}
// With dpiChildPadding_ set, scaling is applied on read, so stored values stay in unscaled units.
int CContainerUI::GetChildPadding() const { return dpiChildPadding_ ? ScaleValue(childPadding_) : childPadding_; }
int CContainerUI::GetChildVPadding() const { return dpiChildPadding_ ? ScaleValue(childVPadding_) : childVPadding_; }
void CContainerUI::SetChildPadding(int horizontal, int vertical) {
    childPadding_ = horizontal;
    // A vertical value of -1 means "same as horizontal": SetChildPadding(4, -1) stores 4 and 4.
    childVPadding_ = vertical == -1 ? horizontal : vertical;
    NeedUpdate();
}
// A child's own horizontal float-align bits win over the container's; a child with DT_UI_RIGHT
// gets DT_UI_RIGHT even when childAlign_ is centered. Vertical bits are ignored here.
UINT CContainerUI::GetChildAlign(CControlUI* child) const {
    if (child) {
        const UINT bits = child->GetFloatAlign() & (DT_UI_HCENTER | DT_UI_RIGHT);
        if (bits) return bits;
    }
    return childAlign_;
}
void CContainerUI::SetChildAlign(UINT align) {
    childAlign_ = align;
    NeedUpdate();
}
UINT CContainerUI::GetChildVAlign() const { return childVAlign_; }
void CContainerUI::SetChildVAlign(UINT align) {
    childVAlign_ = align;
    NeedUpdate();
}
// Read by FindControl: when false, hit tests stop at the bars and the container and never return a
// child.
bool CContainerUI::IsMouseChildEnabled() const { return mouseChildEnabled_; }
void CContainerUI::SetMouseChildEnabled(bool enable) { mouseChildEnabled_ = enable; }
// Read by RemoveAt and RemoveAll to choose between handing removed children to the manager and
// deleting them at once.
bool CContainerUI::IsDelayedDestroy() const { return delayedDestroy_; }
void CContainerUI::SetDelayedDestroy(bool delayed) { delayedDestroy_ = delayed; }

// ---------------------------------------------------------------------------
// Events

void CContainerUI::DoEvent(ControlEvent& event) {
    // With mouse input disabled, mouse events go on to the parent so the container lets them pass;
    // a container without a parent hands them to the base handler.
    if (!mouseEnabled_ && IsMouseEvent(event.Type)) {
        if (parent_)
            parent_->DoEvent(event);
        else
            CControlUI::DoEvent(event);
        return;
    }
    if (event.Type == UIEVENT_SETFOCUS || event.Type == UIEVENT_KILLFOCUS) {
        // Focus changes only record the flag and never reach the base handler.
        focused_ = event.Type == UIEVENT_SETFOCUS;
        return;
    }
    // A bar counts only when it exists, is visible and is enabled.
    const bool vScroll = vScroll_ && vScroll_->AsControl()->IsVisible() && vScroll_->AsControl()->IsEnabled();
    const bool hScroll = hScroll_ && hScroll_->AsControl()->IsVisible() && hScroll_->AsControl()->IsEnabled();
    // When both bars count, keys and the wheel act on the vertical axis; the horizontal axis is
    // used only when the vertical bar does not count, so VK_DOWN with just a horizontal bar
    // scrolls one line right.
    if (vScroll || hScroll) {
        if (event.Type == UIEVENT_KEYDOWN) {
            switch (event.chKey) {
            case VK_DOWN: vScroll ? LineDown() : LineRight(); return;
            case VK_UP: vScroll ? LineUp() : LineLeft(); return;
            case VK_NEXT: vScroll ? PageDown() : PageRight(); return;
            case VK_PRIOR: vScroll ? PageUp() : PageLeft(); return;
            case VK_HOME: vScroll ? HomeUp() : HomeLeft(); return;
            case VK_END: vScroll ? EndDown() : EndRight(); return;
            // Any other key falls through to the base handler.
            default: break;
            }
        } else if (event.Type == UIEVENT_SCROLLWHEEL) {
            // wParam 1: the wheel turned towards the user (down).
            if (event.wParam == 1)
                vScroll ? LineDown() : LineRight();
            else
                vScroll ? LineUp() : LineLeft();
            return;
        }
    }
    CControlUI::DoEvent(event);
}

// ---------------------------------------------------------------------------
// Scrolling

SIZE CContainerUI::GetScrollPos() const {
    // A missing bar reads as position 0 on its axis.
    return SIZE{hScroll_ ? hScroll_->GetScrollPos() : 0, vScroll_ ? vScroll_->GetScrollPos() : 0};
}

SIZE CContainerUI::GetScrollRange() const {
    return SIZE{hScroll_ ? hScroll_->GetScrollRange() : 0, vScroll_ ? vScroll_->GetScrollRange() : 0};
}

void CContainerUI::SetScrollPos(SIZE pos, bool notify) {
    const SIZE old = GetScrollPos();
    if (vScroll_) vScroll_->SetScrollPos(pos.cy);
    if (hScroll_) hScroll_->SetScrollPos(pos.cx);
    // The delta comes from positions read back from the bars, not from pos, so children move only
    // as far as the bars went: if a bar stores 80 after a request of 100 from 40, dy is 40 and
    // each child moves up 40.
    const SIZE now = GetScrollPos();
    const int dx = now.cx - old.cx, dy = now.cy - old.cy;
    if (dx == 0 && dy == 0) return;
    for (CControlUI* child : items_) {
        // Hidden and floating children are not shifted by scrolling.
        if (!child->IsVisible() || child->IsFloat()) continue;
        // Children are moved without repainting; one Invalidate after the loop covers them all.
        child->Move(SIZE{-dx, -dy}, false);
    }
    Invalidate();
    // The "scroll" notification goes out only when a position really changed and notify is set.
    if (notify) Notify(L"scroll", 0, 0);
}

// scrollStepSize_ is kept unscaled and scaled on every read.
int CContainerUI::GetScrollStepSize() const { return ScaleValue(scrollStepSize_); }
void CContainerUI::SetScrollStepSize(int size) {
    // Zero or negative sizes are ignored and the previous step stays.
    if (size > 0) scrollStepSize_ = size;
}

// Each wrapper picks an axis and a step for ScrollAlong: the Up, Down, Home and End wrappers act
// vertically, the Left and Right ones horizontally.
void CContainerUI::LineUp() { ScrollAlong(true, ScrollStep::kLineBack); }
void CContainerUI::LineDown() { ScrollAlong(true, ScrollStep::kLineOn); }
void CContainerUI::PageUp() { ScrollAlong(true, ScrollStep::kPageBack); }
void CContainerUI::PageDown() { ScrollAlong(true, ScrollStep::kPageOn); }
void CContainerUI::HomeUp() { ScrollAlong(true, ScrollStep::kHome); }
void CContainerUI::EndDown() { ScrollAlong(true, ScrollStep::kEnd); }
void CContainerUI::LineLeft() { ScrollAlong(false, ScrollStep::kLineBack); }
void CContainerUI::LineRight() { ScrollAlong(false, ScrollStep::kLineOn); }
void CContainerUI::PageLeft() { ScrollAlong(false, ScrollStep::kPageBack); }
void CContainerUI::PageRight() { ScrollAlong(false, ScrollStep::kPageOn); }
void CContainerUI::HomeLeft() { ScrollAlong(false, ScrollStep::kHome); }
void CContainerUI::EndRight() { ScrollAlong(false, ScrollStep::kEnd); }

void CContainerUI::ScrollAlong(bool vertical, ScrollStep step) {
    // A line is the bar's own line size when it has one, else the scroll
    // step; a page is the client rectangle's extent along the axis.
    IScrollBarUI* bar = vertical ? vScroll_ : hScroll_;
    // With a bar line size of 0 and a step of 20 at unit scale, one line is 20.
    const int line = bar && bar->GetLineSize() > 0 ? bar->GetLineSize() : GetScrollStepSize();
    const RECT client = GetClientPos();
    // The page is at least 1, so an empty client area still lets paging move.
    const int page = std::max<int>(1, vertical ? client.bottom - client.top : client.right - client.left);
    SIZE pos = GetScrollPos();
    // The reference edits only the chosen axis; the other keeps its current position in the call
    // to SetScrollPos.
    LONG& along = vertical ? pos.cy : pos.cx;
    switch (step) {
    case ScrollStep::kLineBack: along -= line; break;
    case ScrollStep::kLineOn: along += line; break;
    case ScrollStep::kPageBack: along -= page; break;
    case ScrollStep::kPageOn: along += page; break;
    case ScrollStep::kHome: along = 0; break;
    // End jumps to the full range, the furthest reachable position; Home goes to 0.
    case ScrollStep::kEnd: along = vertical ? GetScrollRange().cy : GetScrollRange().cx; break;
    }
    SetScrollPos(pos);
}

void CContainerUI::EnableScrollBar(bool enableVertical, bool enableHorizontal) {
    // Creates or destroys one bar in place through a reference to the member pointer.
    auto update = [this](IScrollBarUI*& bar, bool enable, bool horizontal, const std::wstring& style) {
        if (enable && !bar) {
            if (!g_scrollBarMaker) return;  // no scroll bar class linked in
            bar = g_scrollBarMaker();
            if (!bar) return;
            bar->SetOwner(this);
            bar->SetHorizontal(horizontal);
            CControlUI* control = bar->AsControl();
            // The bar gets the manager with no parent here; its link to the container is SetOwner,
            // and a later SetManager on the container passes this container as parent.
            control->SetManager(manager_, nullptr, false);
            // The stored style is applied so a style set before the bar existed still takes
            // effect.
            if (!style.empty()) control->ApplyAttributeList(style);
        } else if (!enable && bar) {
            CControlUI* control = bar->AsControl();
            // The member is cleared before reaping and deleting, so the container never holds the
            // pointer of a destroyed bar.
            bar = nullptr;
            if (manager_) manager_->ReapObjects(control);
            delete control;
        }
    };
    // The vertical bar is made with horizontal false, the horizontal one with true.
    update(vScroll_, enableVertical, false, vScrollStyle_);
    update(hScroll_, enableHorizontal, true, hScrollStyle_);
    // Adding or removing a bar changes the client rectangle, so layout must run again.
    NeedUpdate();
}

IScrollBarUI* CContainerUI::GetVerticalScrollBar() const { return vScroll_; }
IScrollBarUI* CContainerUI::GetHorizontalScrollBar() const { return hScroll_; }

// rc is the room the content has and the sizes are what it needs; the bars are placed outside rc,
// to its right and below it.
void CContainerUI::ProcessScrollBar(RECT rc, int cxRequired, int cyRequired) {
    // A nested call made while the bars are being updated returns at once instead of reprocessing
    // them.
    if (scrollProcess_) return;
    scrollProcess_ = true;
    // Each bar: shown when the content outgrows the room (unless it shows
    // itself dynamically), its range the excess, placed beside the room.
    for (const bool vertical : {false, true}) {
        IScrollBarUI* scroll = vertical ? vScroll_ : hScroll_;
        if (!scroll) continue;
        CControlUI* bar = scroll->AsControl();
        const int room = vertical ? rc.bottom - rc.top : rc.right - rc.left;
        const int required = vertical ? cyRequired : cxRequired;
        // A bar is only ever turned on here, never hidden; with scrollBarDynamic_ it is not forced
        // visible.
        if (required > room && !bar->IsOwnVisible() && !scrollBarDynamic_) bar->SetVisible(true);
        // Content 500 high in a room 300 high gives a range of 200; content 250 high gives 0.
        const int range = std::max(0, required - room);
        scroll->SetScrollRange(range);
        // Keeps the position inside a shrunken range: position 180 with a new range of 100 becomes
        // 100.
        if (scroll->GetScrollPos() > range) scroll->SetScrollPos(range);
        // The vertical bar sits right of rc over its full height and the horizontal one below rc
        // over its full width, each using the bar's fixed size.
        const RECT place = vertical ? RECT{rc.right, rc.top, rc.right + bar->GetFixedWidth(), rc.bottom}
                                    : RECT{rc.left, rc.bottom, rc.right, rc.bottom + bar->GetFixedHeight()};
        bar->SetPos(place, false);
    }
    scrollProcess_ = false;
}

// ---------------------------------------------------------------------------
// Layout

RECT CContainerUI::GetClientPos() const {
    // The client area is the item rectangle minus the inset, then minus the fixed size of each
    // visible bar.
    RECT rc = rcItem_;
    const RECT inset = GetInset();
    rc.left += inset.left;
    rc.top += inset.top;
    rc.right -= inset.right;
    rc.bottom -= inset.bottom;
    if (vScroll_ && vScroll_->AsControl()->IsVisible()) rc.right -= vScroll_->AsControl()->GetFixedWidth();
    if (hScroll_ && hScroll_->AsControl()->IsVisible()) rc.bottom -= hScroll_->AsControl()->GetFixedHeight();
    // Width and height never go negative; an oversized inset gives an empty rectangle at the left
    // or top edge.
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    return rc;
}

LONG CContainerUI::ClampWidth(CControlUI* child, LONG cx) {
    // The maximum is applied last, so it wins when min exceeds max: cx 50, min 80, max 60 gives 80
    // then 60.
    return std::min<LONG>(std::max<LONG>(cx, child->GetMinWidth()), child->GetMaxWidth());
}

LONG CContainerUI::ClampHeight(CControlUI* child, LONG cy) {
    return std::min<LONG>(std::max<LONG>(cy, child->GetMinHeight()), child->GetMaxHeight());
}

void CContainerUI::ClampToMinMax(CControlUI* child, SIZE& size) const {
    size.cx = ClampWidth(child, size.cx);
    size.cy = ClampHeight(child, size.cy);
}

// Uses the fixed size on each axis, or the maximum where the fixed size is below 1.
SIZE CContainerUI::CandidateSize(CControlUI* child) {
    SIZE c = {child->GetFixedWidth(), child->GetFixedHeight()};
    if (c.cx < 1) c.cx = child->GetMaxWidth();
    if (c.cy < 1) c.cy = child->GetMaxHeight();
    return c;
}

void CContainerUI::SetPos(RECT rc, bool needInvalidate) {
    // The base call stores rcItem_, which GetClientPos reads next.
    CControlUI::SetPos(rc, needInvalidate);
    if (items_.empty()) return;
    RECT client = GetClientPos();
    const SIZE scroll = GetScrollPos();
    ::OffsetRect(&client, -scroll.cx, -scroll.cy);
    // Every child covers the client rectangle (clamped to its limits); they overlap.
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        CControlUI* child = items_[i];
        if (!child->IsVisible()) continue;
        if (child->IsFloat()) {
            // Floating children are placed against the whole item rectangle, ignoring inset and
            // scrolling.
            SetFloatPos(i);
            continue;
        }
        // Each child is anchored at the client's top-left corner and sized to the client, clamped
        // to its own limits.
        SIZE size = {client.right - client.left, client.bottom - client.top};
        ClampToMinMax(child, size);
        child->SetPos(RECT{client.left, client.top, client.left + size.cx, client.top + size.cy}, false);
    }
}

void CContainerUI::Move(SIZE offset, bool needInvalidate) {
    // Bars and visible children move along; hidden children keep their old position until the next
    // SetPos.
    CControlUI::Move(offset, needInvalidate);
    if (vScroll_) vScroll_->AsControl()->Move(offset, false);
    if (hScroll_) hScroll_->AsControl()->Move(offset, false);
    for (CControlUI* child : items_)
        if (child->IsVisible()) child->Move(offset, false);
}

// Floating placement against the full item rectangle. With an align, centered, right or bottom
// replaces the fixed offset on that axis: W 200, w 50 and DT_UI_HCENTER give x0 75. Without one,
// percentages set the edges: W 200, p.left and p.right 0.5, x 10, w 40 give left 110 and right 150
// from ref.left.
void CContainerUI::SetFloatPos(int index) {
    CControlUI* child = GetItemAt(index);
    if (!child || !child->IsVisible() || !child->IsFloat()) return;
    const RECT& ref = rcItem_;
    const int W = ref.right - ref.left, H = ref.bottom - ref.top;
    const SIZE xy = child->GetFixedXY();
    const int w = child->GetFixedWidth(), h = child->GetFixedHeight();
    const UINT align = child->GetFloatAlign();
    RECT rc;
    if (align != 0) {
        int x0 = xy.cx, y0 = xy.cy;
        if (align & DT_UI_HCENTER) x0 = (W - w) / 2;
        else if (align & DT_UI_RIGHT) x0 = W - w;
        if (align & DT_UI_VCENTER) y0 = (H - h) / 2;
        else if (align & DT_UI_BOTTOM) y0 = H - h;
        rc = RECT{ref.left + x0, ref.top + y0, ref.left + x0 + w, ref.top + y0 + h};
    } else {
        const FloatPercent p = child->GetFloatPercent();
        // The casts truncate the scaled fraction toward zero.
        rc.left = ref.left + static_cast<int>(W * p.left) + xy.cx;
        rc.top = ref.top + static_cast<int>(H * p.top) + xy.cy;
        rc.right = ref.left + static_cast<int>(W * p.right) + w + xy.cx;
        rc.bottom = ref.top + static_cast<int>(H * p.bottom) + h + xy.cy;
    }
    child->SetPos(rc, false);
}

// ---------------------------------------------------------------------------
// Search and paint

CControlUI* CContainerUI::FindControl(FINDCONTROLPROC proc, LPVOID data, UINT flags) {
    // A hidden or disabled container hides its whole subtree from searches with those flags.
    if ((flags & UIFIND_VISIBLE) && !IsVisible()) return nullptr;
    if ((flags & UIFIND_ENABLED) && !IsEnabled()) return nullptr;
    // For hit tests data is a POINT; a point outside the item rectangle excludes the whole
    // subtree.
    if ((flags & UIFIND_HITTEST) && (!data || !::PtInRect(&rcItem_, *static_cast<POINT*>(data)))) return nullptr;
    // With mouse children disabled a hit test can only return a bar or the container itself.
    if ((flags & UIFIND_HITTEST) && !mouseChildEnabled_) {
        CControlUI* result = nullptr;
        if (vScroll_) result = vScroll_->AsControl()->FindControl(proc, data, flags);
        if (!result && hScroll_) result = hScroll_->AsControl()->FindControl(proc, data, flags);
        if (!result) result = CControlUI::FindControl(proc, data, flags);
        return result;
    }

    CControlUI* result = nullptr;
    // Bars are tested before children so they win over content lying beneath them.
    if (vScroll_) result = vScroll_->AsControl()->FindControl(proc, data, flags);
    if (!result && hScroll_) result = hScroll_->AsControl()->FindControl(proc, data, flags);
    if (result) return result;

    // UIFIND_ME_FIRST tests the container before its children; otherwise it is tested after them.
    if (flags & UIFIND_ME_FIRST) {
        result = CControlUI::FindControl(proc, data, flags);
        if (result) return result;
    }
    const RECT client = GetClientPos();
    const int count = static_cast<int>(items_.size());
    for (int k = 0; k < count; ++k) {
        // Children may be removed by the callback's caller later, never during the walk.
        CControlUI* child = (flags & UIFIND_TOP_FIRST) ? items_[count - 1 - k] : items_[k];
        result = child->FindControl(proc, data, flags);
        if (!result) continue;
        // A non-floating match whose point lies outside the client area, such as in the inset, is
        // skipped.
        if ((flags & UIFIND_HITTEST) && !result->IsFloat() && !::PtInRect(&client, *static_cast<POINT*>(data)))
            continue;
        // With UIFIND_UPDATETEST every child is visited and their results are not returned.
        if (!(flags & UIFIND_UPDATETEST)) return result;
    }
    result = nullptr;
    if (!(flags & UIFIND_ME_FIRST)) result = CControlUI::FindControl(proc, data, flags);
    return result;
}

bool CContainerUI::DoPaint(HDC hDC, const RECT& rcPaint, CControlUI* stop) {
    RECT rcTemp;
    // Nothing to paint when the paint area misses the item; returning true lets siblings go on
    // painting.
    if (!::IntersectRect(&rcTemp, &rcPaint, &rcItem_)) return true;
    {
        // The scoped clip limits the container's own drawing to its visible part and ends before
        // children paint.
        CRenderClip clip;
        RenderEngine::GenerateClip(hDC, rcTemp, clip);
        // A false result means the stop control was reached and is passed straight up.
        if (!CControlUI::DoPaint(hDC, rcPaint, stop)) return false;
    }

    if (!items_.empty()) {
        const RECT client = GetClientPos();
        RECT clientPaint;
        // Computed once for all non-floating children.
        const bool clientVisible = ::IntersectRect(&clientPaint, &rcTemp, &client) != 0;
        for (CControlUI* child : items_) {
            // Reaching stop ends painting here and returns false up the chain.
            if (child == stop) return false;
            if (!child->IsVisible()) continue;
            RECT childPaint;
            if (!::IntersectRect(&childPaint, &rcPaint, &child->GetPos())) continue;
            // Floating children are clipped only to the item area, so they may draw over the
            // inset.
            if (child->IsFloat()) {
                CRenderClip clip;
                RenderEngine::GenerateClip(hDC, rcTemp, clip);
                if (!child->Paint(hDC, rcPaint, stop)) return false;
            } else {
                // Non-floating children are clipped to the visible client area.
                if (!clientVisible || !::IntersectRect(&childPaint, &clientPaint, &child->GetPos())) continue;
                CRenderClip clip;
                RenderEngine::GenerateClip(hDC, clientPaint, clip);
                if (!child->Paint(hDC, rcPaint, stop)) return false;
            }
        }
    }

    // Bars are painted after the children, so they appear on top of them.
    for (IScrollBarUI* bar : {vScroll_, hScroll_}) {
        if (!bar) continue;
        CControlUI* control = bar->AsControl();
        if (control == stop) return false;
        RECT barPaint;
        if (control->IsVisible() && ::IntersectRect(&barPaint, &rcPaint, &control->GetPos()))
            if (!control->Paint(hDC, rcPaint, stop)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Attributes

void CContainerUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    const wchar_t* v = value.c_str();
    if (name == L"inset") {
        SetInset(ParseRect(v));
    } else if (name == L"mousechild") {
        SetMouseChildEnabled(ParseBoolWord(v));
    } else if (name == L"vscrollbar") {
        // Changes only the vertical bar and keeps the horizontal bar's current presence;
        // "hscrollbar" does the reverse.
        EnableScrollBar(ParseBoolWord(v), hScroll_ != nullptr);
    } else if (name == L"vscrollbarstyle") {
        // Stored for later creation and applied now to an existing bar.
        vScrollStyle_ = value;
        if (vScroll_) vScroll_->AsControl()->ApplyAttributeList(value);
    } else if (name == L"hscrollbar") {
        EnableScrollBar(vScroll_ != nullptr, ParseBoolWord(v));
    } else if (name == L"hscrollbarstyle") {
        hScrollStyle_ = value;
        if (hScroll_) hScroll_->AsControl()->ApplyAttributeList(value);
    } else if (name == L"childpadding") {
        // "4" has no comma, so vertical becomes -1 and then 4; "4,2" gives 4 and 2.
        int pad[2] = {};
        ParseIntList(v, pad, 2);
        SetChildPadding(pad[0], value.find(L',') == std::wstring::npos ? -1 : pad[1]);
    } else if (name == L"childalign") {
        // Unknown values are ignored and leave the current alignment.
        if (value == L"left") SetChildAlign(0);
        else if (value == L"center") SetChildAlign(DT_UI_HCENTER);
        else if (value == L"right") SetChildAlign(DT_UI_RIGHT);
    } else if (name == L"childvalign") {
        if (value == L"top") SetChildVAlign(0);
        else if (value == L"vcenter") SetChildVAlign(DT_UI_VCENTER);
        else if (value == L"bottom") SetChildVAlign(DT_UI_BOTTOM);
    } else if (name == L"scrollstepsize") {
        SetScrollStepSize(ParseInt(v));
    } else if (name == L"selrangeimage" || name == L"SelRangeImageSwitchRes") {
        // "SelRangeImageSwitchRes" is kept in switchRes_ under the attribute name itself.
        if (name == L"selrangeimage") selRangeImage_ = value;
        else switchRes_[name] = value;
    } else if (name == L"scrollbardynamicshow") {
        scrollBarDynamic_ = ParseBoolWord(v);
    } else if (name == L"DPIInset") {
        SetDpiInset(ParseBoolWord(v));
    } else if (name == L"DpiChildPadding") {
        SetDpiChildPadding(ParseBoolWord(v));
    } else {
        // Any other name goes to the base class; names are matched exactly, case included.
        CControlUI::SetAttribute(name, value);
    }
}

}  // namespace SkinUI
