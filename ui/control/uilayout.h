// The three layouts: a row (horizontal), a column (vertical) and pages (tab).
#pragma once

#include "ui/control/uicontainer.h"

namespace SkinUI {

// Children side by side along one axis: fixed sizes first, the rest shared by
// the children without a size along the axis; across the axis each child gets
// its own size or the room, aligned at the start, the centre or the end. The
// row and the column are this box with their axis.
class CBoxLayoutUI : public CContainerUI {
public:
    enum class Axis { kHorizontal, kVertical };

    Axis GetAxis() const { return axis_; }
    UINT GetControlFlags() const override;
    void SetPos(RECT rc, bool needInvalidate = true) override;
    // With auto-calc along the axis: the sum of the children's fixed sizes.
    SIZE EstimateSize(SIZE available) override;

protected:
    explicit CBoxLayoutUI(Axis axis) : axis_(axis) {}

    enum class CrossAlign { kStart, kCentre, kEnd };
    CrossAlign AlignAcross(CControlUI* child) const;

    const Axis axis_;
    int sepSize_ = 0;
    bool sepImm_ = false;
    bool autoCalc_ = false;
    bool expandBalance_ = false;  // rows only
};

// Children side by side; fixed widths first, the rest shared by the children
// without a width.
class CHorizontalLayoutUI : public CBoxLayoutUI {
public:
    CHorizontalLayoutUI() : CBoxLayoutUI(Axis::kHorizontal) {}
    const wchar_t* GetClass() const override;          // "HorizontalLayoutUI"
    void* GetInterface(const wchar_t* name) override;  // "HorizontalLayout"
    void SetAttribute(const std::wstring& name, const std::wstring& value) override;

    void SetSepWidth(int width) { sepSize_ = width; }
    int GetSepWidth() const { return sepSize_; }
    void SetSepImmMode(bool immediately) { sepImm_ = immediately; }
    bool IsSepImmMode() const { return sepImm_; }
    void SetAutoCalcWidth(bool on) { autoCalc_ = on; }
    bool IsAutoCalcWidth() const { return autoCalc_; }
    void SetExpandBalance(bool on) { expandBalance_ = on; }
    bool IsExpandBalance() const { return expandBalance_; }
};

// Children one under the other; fixed heights first, the rest shared.
class CVerticalLayoutUI : public CBoxLayoutUI {
public:
    CVerticalLayoutUI() : CBoxLayoutUI(Axis::kVertical) {}
    const wchar_t* GetClass() const override;          // "VerticalLayoutUI"
    void* GetInterface(const wchar_t* name) override;  // "VerticalLayout"
    void SetAttribute(const std::wstring& name, const std::wstring& value) override;

    void SetSepHeight(int height) { sepSize_ = height; }
    int GetSepHeight() const { return sepSize_; }
    void SetSepImmMode(bool immediately) { sepImm_ = immediately; }
    bool IsSepImmMode() const { return sepImm_; }
    void SetAutoCalcHeight(bool on) { autoCalc_ = on; }
    bool IsAutoCalcHeight() const { return autoCalc_; }
};

// Pages: exactly one child (the current page) is visible.
class CTabLayoutUI : public CContainerUI {
public:
    const wchar_t* GetClass() const override;          // "TabLayoutUI"
    void* GetInterface(const wchar_t* name) override;  // "TabLayout"

    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;
    void SetPos(RECT rc, bool needInvalidate = true) override;
    void SetAttribute(const std::wstring& name, const std::wstring& value) override;

    int GetCurSel() const { return curSel_; }
    int GetPrevSel() const { return prevSel_; }
    // Out of range: false, nothing changes. The current page: true, no notification.
    virtual bool SelectItem(int index, bool takeFocus = true);
    virtual bool SelectItem(CControlUI* page, bool takeFocus = true);

protected:
    int curSel_ = -1;
    int prevSel_ = -1;
};

}  // namespace SkinUI
