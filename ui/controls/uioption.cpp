/*
 * Adds a selected flag to the button, mirrored in the UISTATE_SELECTED bit, and optional
 * membership in a named group the paint manager keeps, so selecting one grouped option deselects
 * the rest. While selected, the selected images, colours, font, fore image and tooltip take
 * precedence over the button's, each falling back when unset. The check box only adds an
 * auto-check flag and reports the new state as wParam 1 or 0.
 */
#include "ui/controls/uioption.h"

#include <cwchar>
#include <vector>

#include "ui/core/uivalue.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uirender.h"

namespace SkinUI {

// Leaving the group on destruction stops the manager's group list from holding this option.
COptionUI::~COptionUI() {
    if (manager_ && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
}

const wchar_t* COptionUI::GetClass() const { return L"OptionUI"; }

void* COptionUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"Option") == 0) return this;
    return CButtonUI::GetInterface(name);
}

void COptionUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    // Moving to another manager unregisters from the old one first; joining the new group happens
    // only when init is true.
    if (manager_ && manager_ != manager && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
    CButtonUI::SetManager(manager, parent, init);
    if (init && manager_ && !group_.empty()) manager_->AddOptionGroup(group_, this);
}

void COptionUI::SetGroup(const std::wstring& group) {
    if (group == group_) return;
    if (manager_ && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
    group_ = group;
    if (manager_ && !group_.empty()) manager_->AddOptionGroup(group_, this);
    // A selected option joining a group keeps the group's selection single.
    if (selected_ && !group_.empty()) {
        // Clearing selected_ first stops SetSelected from returning early, so it runs the group
        // pass that deselects the other members, without notifications.
        selected_ = false;
        SetSelected(true, false);
    }
}

void COptionUI::SetSelected(bool selected, bool notify) {
    // The early return on no change is what ends the recursion when members deselect each other.
    if (selected_ == selected) return;
    selected_ = selected;
    if (selected_)
        state_ |= UISTATE_SELECTED;
    else
        state_ &= ~UISTATE_SELECTED;
    // Without a manager no group pass runs and no notification is sent, but the repaint below
    // still happens.
    if (manager_) {
        if (!group_.empty() && selected_) {
            // A copy: a handler may change the group while it is walked.
            const std::vector<CControlUI*>* members = manager_->GetOptionGroup(group_);
            const std::vector<CControlUI*> others = members ? *members : std::vector<CControlUI*>();
            for (CControlUI* other : others) {
                if (other == this) continue;
                if (auto* option = static_cast<COptionUI*>(other->GetInterface(L"Option")))
                    option->SetSelected(false, notify);
            }
        }
        if (notify) Notify(L"selectchanged", SelectChangedParam());
    }
    Invalidate();
}

bool COptionUI::Activate() {
    if (!CButtonUI::Activate()) return false;
    // Ungrouped options toggle; grouped ones always select, so clicking the selected radio keeps
    // it on. The click from CButtonUI::Activate goes out before selectchanged.
    SetSelected(group_.empty() ? !selected_ : true, true);
    return true;
}

void COptionUI::SetEnabled(bool enable) {
    CButtonUI::SetEnabled(enable);
    // Restores the selected bit from selected_ after the button's state reset.
    if (selected_) state_ |= UISTATE_SELECTED;
}

std::wstring COptionUI::GetToolTip() const {
    if (selected_ && !selectedToolTip_.empty()) return selectedToolTip_;
    return CButtonUI::GetToolTip();
}

void COptionUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    const wchar_t* v = value.c_str();
    if (name == L"group") SetGroup(value);
    else if (name == L"selected") SetSelected(ParseBoolWord(v), false);
    else if (name == L"selectedimage") selectedImage_ = value;
    else if (name == L"selectedhotimage") selectedHotImage_ = value;
    else if (name == L"selectedpushedimage") selectedPushedImage_ = value;
    else if (name == L"selecteddisabledimage") selectedDisabledImage_ = value;
    else if (name == L"selectedforeimage") selectedForeImage_ = value;
    else if (name == L"selectedstateimage") selectedStateImage_ = value;
    else if (name == L"selectedstatecount") selectedStateCount_ = ParseInt(v);
    else if (name == L"selectedbkcolor") selectedBkColor_ = ParseColor(v);
    else if (name == L"selectedtextcolor") selectedTextColor_ = ParseColor(v);
    else if (name == L"selectedfont") selectedFont_ = ParseInt(v);
    else if (name == L"selectedtooltip") selectedToolTip_ = value;
    else {
        CButtonUI::SetAttribute(name, value);
        return;
    }
    Invalidate();
}

void COptionUI::PaintBkColor(HDC hDC) {
    if (selected_ && selectedBkColor_ != 0) {
        // Paints the base control background directly, skipping the button's hot and pushed
        // colours, then the selected colour over it with the same rounding.
        CControlUI::PaintBkColor(hDC);
        RenderEngine::DrawColor(hDC, rcItem_, selectedBkColor_, ScaleSize(bkColorRound_).cx,
                                ScaleSize(bkColorRound_).cy);
        return;
    }
    CButtonUI::PaintBkColor(hDC);
}

void COptionUI::ListShownImages(std::vector<std::wstring>& images) const {
    if (selected_ && (!selectedImage_.empty() || !selectedHotImage_.empty() || !selectedPushedImage_.empty() ||
                      !selectedDisabledImage_.empty())) {
        CLabelUI::ListShownImages(images);
        // The focused slot is empty, so a focused selected option lists the selected normal image,
        // matching PaintStatusImage.
        ListStateImages(images, selectedDisabledImage_, selectedPushedImage_, selectedHotImage_, std::wstring(),
                        selectedImage_);
        return;
    }
    CButtonUI::ListShownImages(images);
}

void COptionUI::PaintStatusImage(HDC hDC) {
    if (selected_) {
        if (selectedImage_.empty()) {
            // Selected frames are cut from selectedStateImage_ on the first paint while selected,
            // like the button's own state image.
            BuildStateImages(selectedStateImage_, selectedStateCount_, selectedImage_, selectedHotImage_,
                             selectedPushedImage_, selectedDisabledImage_);
        }
        // The selected images in the button's state order; without any of
        // them the option paints as a button.
        if (!selectedImage_.empty() || !selectedHotImage_.empty() || !selectedPushedImage_.empty() ||
            !selectedDisabledImage_.empty()) {
            // When none of these draws, painting falls through to the button's images.
            if (PaintByState(hDC, selectedDisabledImage_, selectedPushedImage_, selectedHotImage_, std::wstring(),
                             selectedImage_))
                return;
        }
    }
    CButtonUI::PaintStatusImage(hDC);
}

void COptionUI::PaintForeImage(HDC hDC) {
    if (selected_ && !selectedForeImage_.empty() && DrawImage(hDC, selectedForeImage_)) return;
    CButtonUI::PaintForeImage(hDC);
}

DWORD COptionUI::CurrentTextColor() const {
    // The selected text colour applies only while enabled, while the selected font below applies
    // even when disabled.
    if (selected_ && IsEnabled() && selectedTextColor_ != 0) return selectedTextColor_;
    return CButtonUI::CurrentTextColor();
}

int COptionUI::CurrentFont() const {
    if (selected_ && selectedFont_ != -1) return selectedFont_;
    return CButtonUI::CurrentFont();
}

// ---------------------------------------------------------------------------

const wchar_t* CCheckBoxUI::GetClass() const { return L"CheckBoxUI"; }

void* CCheckBoxUI::GetInterface(const wchar_t* name) {
    if (name && std::wcscmp(name, L"CheckBox") == 0) return this;
    return COptionUI::GetInterface(name);
}

void CCheckBoxUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    // EnableAutoCheck only stores the flag, with no repaint.
    if (name == L"EnableAutoCheck")
        SetAutoCheck(ParseBoolWord(value.c_str()));
    else
        COptionUI::SetAttribute(name, value);
}

}  // namespace SkinUI
