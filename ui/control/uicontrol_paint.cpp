// The base control's appearance and painting: colour, image, border setters
// and the paint order (background colour and image, status image, fore colour
// and image, text, border) drawn through the renderer.
#include "ui/control/uicontrol.h"

#include "ui/manager/uimanager.h"
#include "ui/render/uirender.h"

namespace SkinUI {

// ---------------------------------------------------------------------------
// Appearance setters

#define SKINUI_SETTER(Method, Type, field) \
    void CControlUI::Method(Type value) {  \
        if (field == value) return;        \
        field = value;                     \
        Invalidate();                      \
    }
// These setters skip the repaint when the new value equals the old one.
SKINUI_SETTER(SetBkColor, DWORD, bkColor_)
SKINUI_SETTER(SetBkColor2, DWORD, bkColor2_)
SKINUI_SETTER(SetBkColor3, DWORD, bkColor3_)
SKINUI_SETTER(SetForeColor, DWORD, foreColor_)
SKINUI_SETTER(SetBorderColor, DWORD, borderColor_)
SKINUI_SETTER(SetFocusBorderColor, DWORD, focusBorderColor_)
SKINUI_SETTER(SetColorHSL, bool, colorHSL_)
SKINUI_SETTER(SetBorderStyle, int, borderStyle_)
SKINUI_SETTER(SetBkImage, const std::wstring&, bkImage_)
SKINUI_SETTER(SetForeImage, const std::wstring&, foreImage_)
SKINUI_SETTER(SetGradient, const std::wstring&, gradient_)
#undef SKINUI_SETTER

void CControlUI::SetBkColorRound(SIZE round) {
    // This setter and the ones below have no equality check, so each call repaints.
    bkColorRound_ = round;
    Invalidate();
}
// Sizes are stored unscaled. Getters scale them when read, so painting uses the scaled values.
int CControlUI::GetBorderSize() const { return ScaleValue(borderSize_); }
void CControlUI::SetBorderSize(int size) {
    // A negative single width is ignored. The side setters below take any value.
    if (size < 0) return;
    borderSize_ = size;
    Invalidate();
}
RECT CControlUI::GetBorderRect() const {
    return RECT{ScaleValue(borderSides_.left), ScaleValue(borderSides_.top), ScaleValue(borderSides_.right),
                ScaleValue(borderSides_.bottom)};
}
void CControlUI::SetBorderSize(RECT sides) {
    borderSides_ = sides;
    Invalidate();
}
void CControlUI::SetLeftBorderSize(int size) {
    borderSides_.left = size;
    Invalidate();
}
void CControlUI::SetTopBorderSize(int size) {
    borderSides_.top = size;
    Invalidate();
}
void CControlUI::SetRightBorderSize(int size) {
    borderSides_.right = size;
    Invalidate();
}
void CControlUI::SetBottomBorderSize(int size) {
    borderSides_.bottom = size;
    Invalidate();
}
SIZE CControlUI::GetBorderRound() const { return ScaleSize(borderRound_); }
void CControlUI::SetBorderRound(SIZE round) {
    borderRound_ = round;
    Invalidate();
}

// ---------------------------------------------------------------------------
// Painting

bool CControlUI::Paint(HDC hDC, const RECT& rcPaint, CControlUI* stop) {
    // Returning false when the stop control is reached tells the caller to stop. A control outside
    // the paint area returns true: nothing is drawn, but painting goes on.
    if (stop == this) return false;
    if (!::IntersectRect(&rcPaint_, &rcPaint, &rcItem_)) return true;
    return DoPaint(hDC, rcPaint_, stop);
}

bool CControlUI::DoPaint(HDC hDC, const RECT& rcPaint, CControlUI*) {
    rcPaint_ = rcPaint;
    const SIZE round = GetBorderRound();
    CRenderClip clip;
    // The clip object is a local that lasts for the whole of DoPaint, and it is set up before any
    // layer is drawn.
    if (round.cx > 0 || round.cy > 0) RenderEngine::GenerateRoundClip(hDC, rcPaint_, rcItem_, round.cx, round.cy, clip);
    // Each later step draws over the earlier ones, and the border goes on top.
    PaintBkColor(hDC);
    PaintBkImage(hDC);
    PaintStatusImage(hDC);
    PaintForeColor(hDC);
    PaintForeImage(hDC);
    PaintText(hDC);
    PaintBorder(hDC);
    return true;
}

void CControlUI::PaintBkColor(HDC hDC) {
    // A colour of 0 means no background, and no gradient either.
    if (bkColor_ == 0) return;
    const SIZE round = ScaleSize(bkColorRound_);
    if (bkColor2_ != 0) {
        if (bkColor3_ != 0) {
            RECT top = rcItem_;
            // With three colours, the top half runs from bkColor to bkColor2 and the bottom half
            // from bkColor2 to bkColor3. For rcItem_ top 0 and bottom 101, the halves are 0–50 and
            // 50–101. Gradients ignore bkColorRound_.
            top.bottom = (rcItem_.top + rcItem_.bottom) / 2;
            RenderEngine::DrawGradient(hDC, top, bkColor_, bkColor2_, true, 8);
            RECT bottom = rcItem_;
            bottom.top = top.bottom;
            RenderEngine::DrawGradient(hDC, bottom, bkColor2_, bkColor3_, true, 8);
        } else {
            RenderEngine::DrawGradient(hDC, rcItem_, bkColor_, bkColor2_, true, 16);
        }
    } else if (round.cx == 0 && round.cy == 0) {
        // A plain fill only where this paint reaches: the same pixels, and a
        // large background repainted for a small change costs little.
        RECT fill;
        if (::IntersectRect(&fill, &rcItem_, &rcPaint_)) RenderEngine::DrawColor(hDC, fill, bkColor_);
    } else {
        // A rounded fill draws the whole item, not only the part being painted.
        RenderEngine::DrawColor(hDC, rcItem_, bkColor_, round.cx, round.cy);
    }
}

void CControlUI::PaintBkImage(HDC hDC) {
    if (!bkImage_.empty()) DrawImage(hDC, bkImage_);
    // The gradient string is drawn as an image after the background image.
    if (!gradient_.empty()) DrawImage(hDC, gradient_);
}

// Empty here; kept as a step in the paint order.
void CControlUI::PaintStatusImage(HDC) {}

void CControlUI::PaintForeColor(HDC hDC) {
    RECT fill;
    // The fore colour fills only where this paint reaches, and 0 means none.
    if (foreColor_ != 0 && ::IntersectRect(&fill, &rcItem_, &rcPaint_)) RenderEngine::DrawColor(hDC, fill, foreColor_);
}

void CControlUI::PaintForeImage(HDC hDC) {
    if (!foreImage_.empty()) DrawImage(hDC, foreImage_);
}

void CControlUI::PaintText(HDC) {}

void CControlUI::PaintBorder(HDC hDC) {
    // While focused, the focus colour is used if it is set; otherwise the normal border colour.
    const DWORD color = (focused_ && focusBorderColor_ != 0) ? focusBorderColor_ : borderColor_;
    if (color == 0) return;
    const SIZE round = GetBorderRound();
    const int size = GetBorderSize();
    // A rounded border uses only the single width; the per-side sizes are ignored.
    if (size > 0 && (round.cx > 0 || round.cy > 0)) {
        RenderEngine::DrawRoundRect(hDC, rcItem_, size, round.cx, round.cy, color, borderStyle_);
        return;
    }
    const RECT sides = GetBorderRect();
    if (sides.left > 0 || sides.top > 0 || sides.right > 0 || sides.bottom > 0) {
        if (sides.left > 0) {
            // Each line is drawn centred in its width, so it stays inside the item. Left width 3
            // gives x = left+1. On the right, (3+1)/2 = 2 gives x = right-2, since right is one
            // past the last pixel.
            const RECT line = {rcItem_.left + sides.left / 2, rcItem_.top, rcItem_.left + sides.left / 2, rcItem_.bottom};
            RenderEngine::DrawLine(hDC, line, sides.left, color, borderStyle_);
        }
        if (sides.top > 0) {
            const RECT line = {rcItem_.left, rcItem_.top + sides.top / 2, rcItem_.right, rcItem_.top + sides.top / 2};
            RenderEngine::DrawLine(hDC, line, sides.top, color, borderStyle_);
        }
        if (sides.right > 0) {
            const int x = rcItem_.right - (sides.right + 1) / 2;
            const RECT line = {x, rcItem_.top, x, rcItem_.bottom};
            RenderEngine::DrawLine(hDC, line, sides.right, color, borderStyle_);
        }
        if (sides.bottom > 0) {
            const int y = rcItem_.bottom - (sides.bottom + 1) / 2;
            const RECT line = {rcItem_.left, y, rcItem_.right, y};
            RenderEngine::DrawLine(hDC, line, sides.bottom, color, borderStyle_);
        }
        return;
    }
    // Reached only when no side has a width: the single width draws a full rectangle.
    if (size > 0) RenderEngine::DrawRect(hDC, rcItem_, size, color, borderStyle_);
}

void CControlUI::DoPostPaint(HDC, const RECT&) {}

void CControlUI::ListShownImages(std::vector<std::wstring>& images) const {
    // Lists only the background and fore images, not the gradient string.
    for (const std::wstring* image : {&bkImage_, &foreImage_})
        if (!image->empty()) images.push_back(*image);
}

bool CControlUI::DrawImage(HDC hDC, const std::wstring& image, const std::wstring& modify) {
    // Returns false without drawing when there is no manager or no image. Otherwise it returns the
    // renderer's result.
    if (!manager_ || image.empty()) return false;
    return RenderEngine::DrawImageString(hDC, manager_, rcItem_, rcPaint_, image, modify);
}

}  // namespace SkinUI
