// The base control's attributes: one SetAttribute for the names every control
// knows, styles applied in their place, and the custom attributes kept for
// names no class knows.
#include "ui/control/uicontrol.h"

#include <cwchar>
#include <set>

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "ui/core/uiattrlist.h"
#include "ui/core/uivalue.h"
#include "ui/manager/uimanager.h"

namespace SkinUI {
namespace {

// Looks up a cursor word by exact, case-sensitive match against the table. On a match it sets
// known to true and returns the IDC_ id. When nothing matches it sets known to false and returns
// 0, so the caller can tell an unknown word from a real id.
WORD CursorFromWord(const std::wstring& word, bool& known) {
    static const struct {
        const wchar_t* name;
        const wchar_t* id;
    } kCursors[] = {{L"arrow", IDC_ARROW},       {L"ibeam", IDC_IBEAM},       {L"wait", IDC_WAIT},
                    {L"cross", IDC_CROSS},       {L"uparrow", IDC_UPARROW},   {L"size", IDC_SIZE},
                    {L"icon", IDC_ICON},         {L"sizenwse", IDC_SIZENWSE}, {L"sizenesw", IDC_SIZENESW},
                    {L"sizewe", IDC_SIZEWE},     {L"sizens", IDC_SIZENS},     {L"sizeall", IDC_SIZEALL},
                    {L"no", IDC_NO},             {L"hand", IDC_HAND}};
    for (const auto& c : kCursors)
        if (word == c.name) {
            known = true;
            // The IDC_ constants are small integer ids cast to pointers. Going back through
            // ULONG_PTR recovers the number, and it fits a WORD. DoEvent turns it back into a
            // resource name with MAKEINTRESOURCEW.
            return static_cast<WORD>(reinterpret_cast<ULONG_PTR>(c.id));
        }
    known = false;
    return 0;
}

// Styles being applied on this thread: a style whose list names itself (or a
// cycle of styles) is cut off instead of recursing without end.
std::set<std::wstring>& StylesInProgress() {
    // A function-local static, built on first use. ApplyAttribute inserts a style's name before
    // applying its list and erases it afterwards, so the set holds only the chain of styles nested
    // at that moment.
    static std::set<std::wstring> styles;
    return styles;
}

// Style lists applied for one attribute, nested ones included: styles that
// name each other many times over cannot multiply without end.
constexpr int kMaxStyleExpansions = 4096;
// Reset only when no style is in progress, that is, at each outermost style expansion. It then
// counts every expansion beneath that one, siblings included.
int g_styleExpansions = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Attributes

void CControlUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
    const wchar_t* v = value.c_str();
    if (name == L"pos") {
        const RECT rc = ParseRect(v);
        // A negative left or top takes the right or bottom edge as the position instead. For
        // example, "-20,5,30,25" gives xy (30,5), width 50 and height 20. "10,20,110,70" gives xy
        // (10,20), width 100 and height 50.
        const SIZE xy = {rc.left >= 0 ? rc.left : rc.right, rc.top >= 0 ? rc.top : rc.bottom};
        SetFixedXY(xy);
        SetFixedWidth(rc.right - rc.left);
        SetFixedHeight(rc.bottom - rc.top);
    } else if (name == L"float") {
        // Without a comma the value is a bool word that only switches floating on or off. With
        // commas it is four fractions: left, top, right and bottom.
        if (value.find(L',') == std::wstring::npos) {
            SetFloat(ParseBoolWord(v));
        } else {
            FloatPercent p;
            double* parts[] = {&p.left, &p.top, &p.right, &p.bottom};
            const wchar_t* s = v;
            // Each part is read with wcstod, then commas and spaces are skipped. "0.5, 0,1,0.25"
            // fills 0.5, 0, 1, 0.25. A character that does not parse leaves end at s, so that part
            // and all later parts read 0.
            for (double* part : parts) {
                wchar_t* end = nullptr;
                *part = std::wcstod(s, &end);
                s = end;
                while (*s == L',' || *s == L' ') ++s;
            }
            // The percentages are stored before floating is turned on.
            SetFloatPercent(p);
            SetFloat(true);
        }
    } else if (name == L"floatalign") {
        // Starts from the current alignment, so words only change the axis they name. For example,
        // "right" on an existing vcenter keeps vcenter and swaps the centre bit for the right bit.
        // Unknown words are ignored, and "nullptr" clears every bit.
        UINT align = floatAlign_;
        size_t start = 0;
        // Using <= lets the last word, which ends at size(), be read. Double separators or an
        // empty value produce empty words that match nothing.
        while (start <= value.size()) {
            size_t end = value.find_first_of(L", ", start);
            if (end == std::wstring::npos) end = value.size();
            const std::wstring word = value.substr(start, end - start);
            if (word == L"left") align &= ~(DT_UI_HCENTER | DT_UI_RIGHT);
            else if (word == L"center") align = (align & ~DT_UI_RIGHT) | DT_UI_HCENTER;
            else if (word == L"right") align = (align & ~DT_UI_HCENTER) | DT_UI_RIGHT;
            else if (word == L"top") align &= ~(DT_UI_VCENTER | DT_UI_BOTTOM);
            else if (word == L"vcenter") align = (align & ~DT_UI_BOTTOM) | DT_UI_VCENTER;
            else if (word == L"bottom") align = (align & ~DT_UI_VCENTER) | DT_UI_BOTTOM;
            else if (word == L"nullptr") align = 0;
            start = end + 1;
        }
        SetFloatAlign(align);
    } else if (name == L"innerstyle") {
        // The value is itself an attribute list. It goes through ApplyAttributeList, so its values
        // may also name styles.
        ApplyAttributeList(value);
    } else if (name == L"padding") {
        SetPadding(ParseRect(v));
    } else if (name == L"gradient") {
        SetGradient(value);
    } else if (name == L"bkcolor" || name == L"bkcolor1") {
        // "bkcolor" and "bkcolor1" set the same colour.
        SetBkColor(ParseColor(v));
    } else if (name == L"bkcolorround") {
        SetBkColorRound(ParseSize(v));
    } else if (name == L"bkcolor2") {
        SetBkColor2(ParseColor(v));
    } else if (name == L"bkcolor3") {
        SetBkColor3(ParseColor(v));
    } else if (name == L"forecolor") {
        SetForeColor(ParseColor(v));
    } else if (name == L"bordercolor") {
        SetBorderColor(ParseColor(v));
    } else if (name == L"focusbordercolor") {
        SetFocusBorderColor(ParseColor(v));
    } else if (name == L"colorhsl") {
        SetColorHSL(ParseBoolWord(v));
    } else if (name == L"bordersize") {
        // A single number sets one width for the whole border. Comma-separated values set the four
        // sides, which are stored apart from that width. PaintBorder decides which of the two is
        // drawn.
        if (value.find(L',') == std::wstring::npos)
            SetBorderSize(ParseInt(v));
        else
            SetBorderSize(ParseRect(v));
    } else if (name == L"leftbordersize") {
        SetLeftBorderSize(ParseInt(v));
    } else if (name == L"topbordersize") {
        SetTopBorderSize(ParseInt(v));
    } else if (name == L"rightbordersize") {
        SetRightBorderSize(ParseInt(v));
    } else if (name == L"bottombordersize") {
        SetBottomBorderSize(ParseInt(v));
    } else if (name == L"borderstyle") {
        SetBorderStyle(ParseInt(v));
    } else if (name == L"borderround") {
        SetBorderRound(ParseSize(v));
    } else if (name == L"bkimage") {
        SetBkImage(value);
    } else if (name == L"foreimage") {
        SetForeImage(value);
    } else if (name == L"width") {
        SetFixedWidth(ParseInt(v));
    } else if (name == L"height") {
        SetFixedHeight(ParseInt(v));
    } else if (name == L"minwidth") {
        SetMinWidth(ParseInt(v));
    } else if (name == L"minheight") {
        SetMinHeight(ParseInt(v));
    } else if (name == L"maxwidth") {
        SetMaxWidth(ParseInt(v));
    } else if (name == L"maxheight") {
        SetMaxHeight(ParseInt(v));
    } else if (name == L"name") {
        SetName(value);
    } else if (name == L"drag") {
        SetDragEnable(ParseBoolWord(v));
    } else if (name == L"drop") {
        SetDropEnable(ParseBoolWord(v));
    } else if (name == L"dragmove") {
        SetDragMoveEnable(ParseBoolWord(v));
    } else if (name == L"resourcetext") {
        SetResourceText(ParseBoolWord(v));
    } else if (name == L"text") {
        SetText(value);
    } else if (name == L"tooltip") {
        SetToolTip(value);
    } else if (name == L"userdata") {
        SetUserData(value);
    } else if (name == L"enabled") {
        SetEnabled(ParseBoolWord(v));
    } else if (name == L"mouse") {
        SetMouseEnabled(ParseBoolWord(v));
    } else if (name == L"keyboard") {
        SetKeyboardEnabled(ParseBoolWord(v));
    } else if (name == L"visible") {
        SetVisible(ParseBoolWord(v));
    } else if (name == L"shortcut") {
        // Only the first character of the value becomes the shortcut. An empty value gives 0.
        SetShortcut(value.empty() ? 0 : value[0]);
    } else if (name == L"menu") {
        SetContextMenuUsed(ParseBoolWord(v));
    } else if (name == L"cursor") {
        bool known = false;
        const WORD cursor = CursorFromWord(value, known);
        // An unknown cursor word leaves the current cursor unchanged.
        if (known) SetCursor(cursor);
    } else if (name == L"virtualwnd") {
        SetVirtualWnd(value);
    } else if (name == L"isdynamic") {
        SetDynamic(ParseBoolWord(v));
    } else if (name == L"TabSuppot") {
        SetTabSupport(ParseBoolWord(v));
    } else if (name == L"DPIPadding") {
        SetDpiPadding(ParseBoolWord(v));
    } else if (name == L"DPITextPadding") {
        SetDpiTextPadding(ParseBoolWord(v));
    } else if (name == L"ReponseMouseEnterLeave") {
        SetMouseEnterLeaveReported(ParseBoolWord(v));
    } else if (name == L"horzpaddingcenter") {
        // Only the exact text "true" turns this on; the ParseBoolWord words used elsewhere do not.
        SetHorzPaddingCenter(value == L"true");
    } else if (name == L"vertpaddingcenter") {
        SetVertPaddingCenter(value == L"true");
    } else if (name == L"Tag") {
        // The parsed int is cast, so a negative number becomes a very large UINT_PTR.
        SetTag(static_cast<UINT_PTR>(ParseInt(v)));
    } else if (name == L"BkImageSwitchRes" || name == L"ForeImageSwitchRes" || name == L"TextColorSwitchRes" ||
               name == L"BkColorSwitchRes") {
        // The raw value is stored under the attribute's own name for GetSwitchResList. A later
        // value for the same name replaces it.
        switchRes_[name] = value;
    } else {
        // Any name not matched above is kept as a custom attribute rather than rejected.
        AddCustomAttribute(name, value);
    }
}

// When the value names a style, the style's own list is applied and the attribute name is ignored.
// For example, style s1 lists bkcolor="s2" and style s2 lists text="s1". Applying s1 marks s1,
// then expands s2, which marks s2, then meets s1 again and skips that attribute.
void CControlUI::ApplyAttribute(const std::wstring& name, const std::wstring& value) {
    // A value naming a style applies the style's list instead.
    if (manager_ && !value.empty()) {
        if (const std::wstring* style = manager_->GetStyle(value)) {
            auto& inProgress = StylesInProgress();
            // An empty set means this is an outermost expansion, so the counter starts over.
            if (inProgress.empty()) g_styleExpansions = 0;
            if (inProgress.count(value)) {
                DebugTrace(L"SkinUI: style \"%s\" names itself; attribute \"%s\" skipped\r\n", value.c_str(),
                           name.c_str());
                return;
            }
            // The limit counts every expansion under one outermost attribute. Styles that name
            // each other many times over stop after 4096 in total, not 4096 per level.
            if (++g_styleExpansions > kMaxStyleExpansions) {
                DebugTrace(L"SkinUI: styles expand too often; attribute \"%s\" skipped\r\n", name.c_str());
                return;
            }
            const std::wstring list = *style;  // the style may be replaced while applied
            inProgress.insert(value);
            ApplyAttributeList(list);
            // Only the name inserted here is erased, so the outer styles in the chain stay marked.
            inProgress.erase(value);
            return;
        }
    }

    // An empty value, a value that names no style, or no manager goes straight to the virtual
    // SetAttribute, so a derived class's override sees it.
    SetAttribute(name, value);
}

void CControlUI::ApplyAttributeList(const std::wstring& list) {
    // Pairs are applied in list order, so for a name given twice the later value wins.
    for (const auto& item : ParseAttributeList(list)) ApplyAttribute(item.first, item.second);
}

void CControlUI::AddCustomAttribute(const std::wstring& name, const std::wstring& value) {
    // An empty name is dropped. A repeated name replaces the stored value.
    if (name.empty()) return;
    customAttributes_[name] = value;
}
std::wstring CControlUI::GetCustomAttribute(const std::wstring& name) const {
    const auto it = customAttributes_.find(name);
    // A missing name returns an empty string, the same as a stored empty value.
    return it == customAttributes_.end() ? std::wstring() : it->second;
}
// True only when an entry was actually erased.
bool CControlUI::RemoveCustomAttribute(const std::wstring& name) { return customAttributes_.erase(name) > 0; }
void CControlUI::RemoveAllCustomAttribute() { customAttributes_.clear(); }

const std::wstring& CControlUI::GetSwitchResList(const std::wstring& attribute) const {
    // A static empty string lets a reference be returned for a missing attribute.
    static const std::wstring empty;
    const auto it = switchRes_.find(attribute);
    return it == switchRes_.end() ? empty : it->second;
}

const std::wstring& CControlUI::GetVirtualWnd() const {
    // Walks up the parents until a control has its own name. The top control without one returns
    // its own empty string.
    if (!virtualWnd_.empty() || !parent_) return virtualWnd_;
    return parent_->GetVirtualWnd();
}

void CControlUI::SetVirtualWnd(const std::wstring& name) {
    virtualWnd_ = name;
    // The manager is told a virtual window is in use even when the name is empty.
    if (manager_) manager_->SetUsedVirtualWnd(true);
}

}  // namespace SkinUI
