// The box layouts: one pass that lays children out along a primary axis (x
// for a row, y for a column) and places them across it. The row and the
// column differ only in their axis, their attribute names, and how a child is
// aligned across (a row by the container's vertical alignment, a column by
// the child's or the container's horizontal alignment).
#include <algorithm>
#include <cwchar>

#include "ui/control/uilayout.h"
#include "ui/core/uivalue.h"

namespace SkinUI {
namespace {

// One side of a size or rectangle along or across an axis.
LONG& Along(SIZE& s, bool horizontal) { return horizontal ? s.cx : s.cy; }
LONG& Across(SIZE& s, bool horizontal) { return horizontal ? s.cy : s.cx; }
LONG StartAlong(const RECT& r, bool horizontal) { return horizontal ? r.left : r.top; }
LONG EndAlong(const RECT& r, bool horizontal) { return horizontal ? r.right : r.bottom; }
LONG StartAcross(const RECT& r, bool horizontal) { return horizontal ? r.top : r.left; }
LONG EndAcross(const RECT& r, bool horizontal) { return horizontal ? r.bottom : r.right; }

}  // namespace

UINT CBoxLayoutUI::GetControlFlags() const { return (IsEnabled() && sepSize_ != 0) ? UIFLAG_SETCURSOR : 0; }

SIZE CBoxLayoutUI::EstimateSize(SIZE available) {
    SIZE size = CContainerUI::EstimateSize(available);
    if (!autoCalc_) return size;
    // The fixed sizes of the children in the flow; paddings are not counted.
    const bool horizontal = axis_ == Axis::kHorizontal;
    LONG total = 0;
    for (CControlUI* child : items_)
        if (child->IsVisible() && !child->IsFloat()) total += horizontal ? child->GetFixedWidth() : child->GetFixedHeight();
    Along(size, horizontal) = total;
    return size;
}

CBoxLayoutUI::CrossAlign CBoxLayoutUI::AlignAcross(CControlUI* child) const {
    if (axis_ == Axis::kHorizontal) {
        if (childVAlign_ == DT_UI_VCENTER) return CrossAlign::kCentre;
        return childVAlign_ == DT_UI_BOTTOM ? CrossAlign::kEnd : CrossAlign::kStart;
    }
    const UINT align = GetChildAlign(child);
    if (align & DT_UI_HCENTER) return CrossAlign::kCentre;
    return (align & DT_UI_RIGHT) ? CrossAlign::kEnd : CrossAlign::kStart;
}

void CBoxLayoutUI::SetPos(RECT rc, bool needInvalidate) {
    CControlUI::SetPos(rc, needInvalidate);
    const bool h = axis_ == Axis::kHorizontal;

    // The client rectangle: inset, then the scroll bars.
    rc = GetClientPos();
    if (items_.empty()) {
        ProcessScrollBar(rc, 0, 0);
        return;
    }
    // The bar that scrolls along the axis moves the start back; the one that
    // scrolls across it widens the room across.
    IScrollBarUI* alongBar = h ? hScroll_ : vScroll_;
    IScrollBarUI* acrossBar = h ? vScroll_ : hScroll_;
    SIZE available = {rc.right - rc.left, rc.bottom - rc.top};
    if (acrossBar && acrossBar->AsControl()->IsVisible()) Across(available, h) += acrossBar->GetScrollRange();
    const LONG room = Along(available, h);
    const LONG roomAcross = Across(available, h);
    const int childPadding = h ? GetChildPadding() : GetChildVPadding();
    auto clampAlong = [h](CControlUI* child, LONG v) { return h ? ClampWidth(child, v) : ClampHeight(child, v); };
    auto clampAcross = [h](CControlUI* child, LONG v) { return h ? ClampHeight(child, v) : ClampWidth(child, v); };

    // Pass 1: measure. Children without a size along the axis are adjustable
    // and share what the fixed sizes, paddings and child padding leave.
    int adjustables = 0, fixedTotal = 0, estimated = 0, neededAcross = 0;
    for (CControlUI* child : items_) {
        if (!child->IsVisible() || child->IsFloat()) continue;
        const RECT pad = child->GetPadding();
        const LONG padAlong = StartAlong(pad, h) + EndAlong(pad, h);
        const LONG padAcross = StartAcross(pad, h) + EndAcross(pad, h);
        SIZE cand = CandidateSize(child);
        SIZE offer;
        Along(offer, h) = std::min(Along(cand, h), room);
        Across(offer, h) = std::min<LONG>(Across(cand, h), roomAcross - padAcross);
        SIZE sz = child->EstimateSize(offer);
        if (Along(sz, h) == 0)
            ++adjustables;
        else
            Along(sz, h) = clampAlong(child, Along(sz, h));
        fixedTotal += Along(sz, h) + padAlong;
        if (Across(sz, h) < 1) Across(sz, h) = 0;
        Across(sz, h) = clampAcross(child, Across(sz, h));
        neededAcross = std::max<int>(neededAcross, Across(sz, h) + padAcross);
        ++estimated;
    }
    if (estimated > 0) fixedTotal += (estimated - 1) * childPadding;

    // What each adjustable child gets; with ExpandBalance (rows only) the
    // remainder of the division goes one pixel each to the first ones.
    int expand = 0, remainder = 0;
    if (adjustables > 0) {
        expand = std::max<int>(0, (room - fixedTotal) / adjustables);
        const int r = static_cast<int>(room - fixedTotal) % adjustables;
        if (r >= 0) remainder = r;
    }

    // Pass 2: place from the start. The last adjustable child takes whatever
    // is left, so rounding never leaves a gap at the end.
    LONG at = StartAlong(rc, h);
    if (alongBar && alongBar->AsControl()->IsVisible()) at -= alongBar->GetScrollPos();
    int index = 0, adjusted = 0, neededAlong = 0;
    int fixedRemaining = fixedTotal;
    int roomRemaining = room;
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        CControlUI* child = items_[i];
        if (!child->IsVisible()) continue;
        if (child->IsFloat()) {
            SetFloatPos(i);
            continue;
        }
        const RECT pad = child->GetPadding();
        roomRemaining -= StartAlong(pad, h);
        fixedRemaining -= StartAlong(pad, h) + EndAlong(pad, h);
        if (index > 0) fixedRemaining -= childPadding;
        ++index;

        SIZE cand = CandidateSize(child);
        const LONG maxAcross = roomAcross - StartAcross(pad, h) - EndAcross(pad, h);
        SIZE offer;
        Along(offer, h) = std::min<LONG>(Along(cand, h), roomRemaining);
        Across(offer, h) = std::min<LONG>(Across(cand, h), maxAcross);
        SIZE sz = child->EstimateSize(offer);
        LONG& along = Along(sz, h);
        if (along == 0) {
            ++adjusted;
            along = expand;
            if (expandBalance_ && remainder > 0) {
                ++along;
                --remainder;
            }
            if (adjusted == adjustables) along = std::max<LONG>(0, roomRemaining - fixedRemaining - EndAlong(pad, h));
            along = clampAlong(child, along);
        } else {
            along = clampAlong(child, along);
            fixedRemaining -= along;
        }

        LONG& across = Across(sz, h);
        if (across <= 0) across = maxAcross;
        across = std::min<LONG>(across, std::min<LONG>(Across(cand, h), maxAcross));
        across = clampAcross(child, across);

        const LONG start = at + StartAlong(pad, h);
        LONG startAcross;
        switch (AlignAcross(child)) {
        case CrossAlign::kCentre:  // the padding is not looked at
            startAcross = (StartAcross(rc, h) + EndAcross(rc, h)) / 2 - across / 2;
            break;
        case CrossAlign::kEnd:
            startAcross = EndAcross(rc, h) - EndAcross(pad, h) - across;
            break;
        default:
            startAcross = StartAcross(rc, h) + StartAcross(pad, h);
            break;
        }
        const RECT place = h ? RECT{start, startAcross, start + along, startAcross + across}
                             : RECT{startAcross, start, startAcross + across, start + along};
        child->SetPos(place, false);

        at += along + StartAlong(pad, h) + EndAlong(pad, h) + childPadding;
        roomRemaining -= along + EndAlong(pad, h) + childPadding;
        neededAlong += along + StartAlong(pad, h) + EndAlong(pad, h);
    }
    if (index > 0) neededAlong += (index - 1) * childPadding;

    if (h)
        ProcessScrollBar(rc, neededAlong, neededAcross);
    else
        ProcessScrollBar(rc, neededAcross, neededAlong);
}

// ---------------------------------------------------------------------------
// The row

const wchar_t* CHorizontalLayoutUI::GetClass() const { return L"HorizontalLayoutUI"; }

void* CHorizontalLayoutUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"HorizontalLayout") == 0) return static_cast<CHorizontalLayoutUI*>(this);
    return CContainerUI::GetInterface(name);
}

void CHorizontalLayoutUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    const wchar_t* v = value.c_str();
    if (name == L"sepwidth") SetSepWidth(ParseInt(v));
    else if (name == L"sepimm") SetSepImmMode(ParseBoolWord(v));
    else if (name == L"autocalcwidth") SetAutoCalcWidth(ParseBoolWord(v));
    else if (name == L"ExpandBalance") SetExpandBalance(ParseBoolWord(v));
    else CContainerUI::SetAttribute(name, value);
}

// ---------------------------------------------------------------------------
// The column

const wchar_t* CVerticalLayoutUI::GetClass() const { return L"VerticalLayoutUI"; }

void* CVerticalLayoutUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"VerticalLayout") == 0) return static_cast<CVerticalLayoutUI*>(this);
    return CContainerUI::GetInterface(name);
}

void CVerticalLayoutUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    const wchar_t* v = value.c_str();
    if (name == L"sepheight") SetSepHeight(ParseInt(v));
    else if (name == L"sepimm") SetSepImmMode(ParseBoolWord(v));
    else if (name == L"autocalcheight") SetAutoCalcHeight(ParseBoolWord(v));
    else CContainerUI::SetAttribute(name, value);
}

}  // namespace SkinUI
