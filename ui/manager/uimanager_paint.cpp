// The paint manager's painting: the layout pass, the off-screen bitmap, the
// layered-window output and the window-less road for memory DCs.
#include <algorithm>
#include <cstring>

#include "ui/control/uicontrol.h"
#include "ui/manager/uimanager.h"
#include "ui/manager/uimanager_state.h"
#include "ui/render/uiimage.h"
#include "ui/render/uirender.h"
#include "ui/manager/uishadow.h"

namespace SkinUI {
namespace {

CControlUI* CALLBACK CollectUpdateNeeded(CControlUI* control, LPVOID data) {
    if (control->IsUpdateNeeded()) static_cast<std::vector<CControlUI*>*>(data)->push_back(control);
    return nullptr;
}

CControlUI* CALLBACK CollectShown(CControlUI* control, LPVOID data) {
    static_cast<std::vector<CControlUI*>*>(data)->push_back(control);
    return nullptr;
}

using UpdateLayeredWindowFn = BOOL(WINAPI*)(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);

UpdateLayeredWindowFn UpdateLayered() {
    static const auto fn = reinterpret_cast<UpdateLayeredWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "UpdateLayeredWindow")));
    return fn;
}

bool IsEmpty(const RECT& rc) { return rc.right <= rc.left || rc.bottom <= rc.top; }

}  // namespace

// For a layered window the whole client area is also added to layeredUpdate_, because OnPaint
// repaints a layered window from that accumulated rectangle as well as from the update region;
// FALSE leaves the background unerased.
void CPaintManagerUI::Invalidate() {
    if (!hwnd_) return;
    if (IsLayered()) {
        RECT rc;
        ::GetClientRect(hwnd_, &rc);
        ::UnionRect(&layeredUpdate_, &layeredUpdate_, &rc);
    }
    ::InvalidateRect(hwnd_, nullptr, FALSE);
}

void CPaintManagerUI::Invalidate(const RECT& rc) {
    // Empty rectangles are ignored, so they neither grow layeredUpdate_ nor trigger a paint.
    if (!hwnd_ || IsEmpty(rc)) return;
    if (IsLayered()) ::UnionRect(&layeredUpdate_, &layeredUpdate_, &rc);
    ::InvalidateRect(hwnd_, &rc, FALSE);
}

// The GDI counter is decremented for each handle still held, before the resets, because after a
// reset the checks would no longer see the handle; the raw bit pointers are cleared because they
// point into the freed DIBs.
void CPaintManagerUI::DropOffscreen() {
    if (bmpOffscreen_) detail::CountGdi(-1);
    if (hdcOffscreen_) detail::CountGdi(-1);
    if (bmpBackground_) detail::CountGdi(-1);
    if (hdcBackground_) detail::CountGdi(-1);
    bmpOffscreen_.reset();
    hdcOffscreen_.reset();
    offscreenBits_ = nullptr;
    bmpBackground_.reset();
    hdcBackground_.reset();
    backgroundBits_ = nullptr;
}

// The existing DC and bitmap are reused whenever both exist, so the bitmap keeps the size it was
// created with until DropOffscreen runs (LayoutPass does this on a full layout); on any failure
// all off-screen state is released and false returned.
bool CPaintManagerUI::EnsureOffscreen(const RECT& rcClient) {
    if (hdcOffscreen_ && bmpOffscreen_) return true;
    DropOffscreen();
    hdcOffscreen_.reset(::CreateCompatibleDC(hdcPaint_));
    if (!hdcOffscreen_) return false;
    detail::CountGdi(+1);
    // offscreenBits_ receives the DIB's pixel pointer, 4 bytes per pixel, which OnPaint and
    // FinishLayered write directly.
    bmpOffscreen_ = CreateDib32(hdcPaint_, rcClient.right - rcClient.left, rcClient.bottom - rcClient.top,
                                &offscreenBits_);
    if (!bmpOffscreen_) {
        DropOffscreen();
        return false;
    }
    detail::CountGdi(+1);
    return true;
}

// Lays the tree out over the client rectangle; true when the root itself was
// laid out (a full layout).
void CPaintManagerUI::LayoutPass(const RECT& rcClient) {
    if (!root_) return;
    // A root needing an update means a full layout: the bitmap is dropped so it is rebuilt at the
    // new size, and a layered root gets the client rectangle shrunk by layeredInset_, e.g. client
    // 0,0,400,300 with inset 10 on each side gives 10,10,390,290.
    if (root_->IsUpdateNeeded()) {
        DropOffscreen();
        RECT rc = rcClient;
        if (IsLayered()) {
            rc.left += layeredInset_.left;
            rc.top += layeredInset_.top;
            rc.right -= layeredInset_.right;
            rc.bottom -= layeredInset_.bottom;
        }
        root_->SetPos(rc, true);
        fullLayout_ = true;
    } else {
        // Otherwise only controls flagged for update are laid out again at their current
        // positions; collecting them first keeps SetPos from changing the tree while it is being
        // walked.
        std::vector<CControlUI*> pending;
        root_->FindControl(CollectUpdateNeeded, &pending, UIFIND_VISIBLE | UIFIND_ME_FIRST | UIFIND_UPDATETEST);
        for (CControlUI* control : pending) control->SetPos(control->GetPos(), true);
    }
}

// Gathers the image names every visible control shows, resolves each to its draw info and hands
// the decodable ones to DecodeAhead in one batch; nothing happens while an earlier batch is still
// in progress, and entries without draw info or an image name are dropped.
void CPaintManagerUI::DecodeShownImagesAhead() {
    if (!root_ || DecodingAhead()) return;
    std::vector<CControlUI*> shown;
    root_->FindControl(CollectShown, &shown, UIFIND_VISIBLE | UIFIND_ME_FIRST);
    std::vector<std::wstring> images;
    for (CControlUI* control : shown) control->ListShownImages(images);
    std::vector<ImageRequest> requests;
    requests.reserve(images.size());
    for (const std::wstring& image : images) {
        const ImageDrawInfo* info = GetDrawInfo(image, L"");
        if (info && !info->imageName.empty()) requests.push_back({info->imageName, info->resType, info->mask});
    }
    DecodeAhead(std::move(requests));
}

// Forces a full layout at rc without drawing: marking root and manager dirty makes PaintTo lay
// out, and the null DC makes it return before painting.
void CPaintManagerUI::LayoutTo(const RECT& rc) {
    if (!root_) return;
    root_->SetUpdateNeeded(true);
    updateNeeded_ = true;
    PaintTo(nullptr, rc);
}

// Lays out at rc if needed, sends "windowinit" once and "windowsize" after a full layout, then
// paints into dc; an empty rc skips the layout but still clears updateNeeded_.
void CPaintManagerUI::PaintTo(HDC dc, const RECT& rc) {
    if (!root_) return;
    if (updateNeeded_) {
        updateNeeded_ = false;
        fullLayout_ = false;
        if (!IsEmpty(rc)) LayoutPass(rc);
        if (firstLayout_) {
            firstLayout_ = false;
            SendNotify(root_, L"windowinit");
        }
        if (fullLayout_) SendNotify(root_, L"windowsize", 0, 0, true);
    }
    if (!dc) return;
    painting_ = true;
    root_->Paint(dc, rc, nullptr);
    // The post-paint list is copied so that a control changing postPaint_ inside DoPostPaint
    // cannot disturb the loop.
    const auto postPaint = postPaint_;
    for (CControlUI* c : postPaint) c->DoPostPaint(dc, rc);
    painting_ = false;
}

// Fixes the alpha of the painted part of the off-screen bitmap, then pushes the whole bitmap to
// the layered window at its current screen position, with layeredOpacity_ as the constant alpha.
void CPaintManagerUI::FinishLayered(const RECT& rcPaint, const RECT& rcClient) {
    const int width = rcClient.right - rcClient.left;
    const int height = rcClient.bottom - rcClient.top;
    BYTE* bits = offscreenBits_;
    if (!bits) return;
    const ImageInfo* mask = layeredImage_.empty() ? nullptr : GetImageEx(layeredImage_, L"", 0, false, nullptr);
    // Both loops are clamped to the bitmap, so any part of rcPaint outside 0..width or 0..height
    // is skipped.
    for (int y = std::max<int>(0, rcPaint.top); y < std::min<int>(height, rcPaint.bottom); ++y) {
        for (int x = std::max<int>(0, rcPaint.left); x < std::min<int>(width, rcPaint.right); ++x) {
            BYTE* px = bits + (static_cast<size_t>(y) * width + x) * 4;
            if (mask) {
                // The window's alpha comes from the layered image.
                BYTE a = 0;
                // Pixels outside the mask image get alpha 0, making them fully transparent;
                // colours are premultiplied as ULW_ALPHA expects, e.g. a channel of 200 under
                // alpha 128 becomes 200*128/255 = 100.
                if (x < mask->width && y < mask->height && mask->bits)
                    a = mask->bits[(static_cast<size_t>(y) * mask->width + x) * 4 + 3];
                px[0] = static_cast<BYTE>(px[0] * a / 255);
                px[1] = static_cast<BYTE>(px[1] * a / 255);
                px[2] = static_cast<BYTE>(px[2] * a / 255);
                px[3] = a;
            } else if (px[3] == 0 && (px[0] | px[1] | px[2]) != 0) {
                // GDI drew it (GDI leaves alpha at 0): opaque.
                px[3] = 255;
            }
        }
    }
    // Without UpdateLayeredWindow the pixels are prepared but nothing reaches the screen.
    UpdateLayeredWindowFn update = UpdateLayered();
    if (!update) return;
    RECT window;
    ::GetWindowRect(hwnd_, &window);
    POINT ptWindow = {window.left, window.top};
    SIZE size = {width, height};
    POINT ptSrc = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, layeredOpacity_, AC_SRC_ALPHA};
    update(hwnd_, hdcPaint_, &ptWindow, &size, hdcOffscreen_.get(), &ptSrc, 0, &blend, ULW_ALPHA);
}

void CPaintManagerUI::OnPaint() {
    PAINTSTRUCT ps = {};
    if (!root_) {
        // Nothing attached yet: opaque black.
        HDC dc = ::BeginPaint(hwnd_, &ps);
        if (dc) {
            nq::unique_hbrush black(::CreateSolidBrush(RGB(0, 0, 0)));
            ::FillRect(dc, &ps.rcPaint, black.get());
        }
        ::EndPaint(hwnd_, &ps);
        return;
    }

    // 1. What to paint.
    RECT rcClient = {};
    ::GetClientRect(hwnd_, &rcClient);
    RECT rcPaint = {};
    const bool layered = IsLayered();
    if (layered) {
        // The update rectangle is read before BeginPaint, which clears it; with no update pending,
        // the layered paint returns at once.
        if (!::GetUpdateRect(hwnd_, &rcPaint, FALSE)) return;
    }
    HDC windowDC = ::BeginPaint(hwnd_, &ps);
    if (!layered) rcPaint = ps.rcPaint;
    // A layered window goes on even when rcPaint is empty, because layeredUpdate_ may still hold
    // areas to repaint.
    if (IsEmpty(rcPaint) && !layered) {
        ::EndPaint(hwnd_, &ps);
        return;
    }

    // 2. Focus waiting for the layout. While a layout is still pending the
    //    search defers itself again (and invalidates), so the focus moves on
    //    the paint after this one's layout.
    if (focusNeeded_) {
        focusNeeded_ = false;
        SetNextTabControl();
    }
    painting_ = true;

    // 3. Layout.
    fullLayout_ = false;
    if (updateNeeded_) {
        updateNeeded_ = false;
        // A minimized window or an empty client area is not laid out, although updateNeeded_ has
        // already been cleared.
        if (!IsEmpty(rcClient) && !::IsIconic(hwnd_)) LayoutPass(rcClient);
        if (firstLayout_) {
            // A layered window paints on in this same pass: its first paint
            // puts the whole page out (another trip through the message loop
            // would keep it off the screen for that long).
            firstLayout_ = false;
            SendNotify(root_, L"windowinit");
            // What the window's start changed at "windowinit" is laid out
            // before anything is drawn: the first frame is the started page.
            if (updateNeeded_ && !IsEmpty(rcClient) && !::IsIconic(hwnd_)) {
                updateNeeded_ = false;
                LayoutPass(rcClient);
            }
        }
        if (shadow_) shadow_->Update();
    } else if (layered && layeredChanged_) {
        // 4. The layered state changed without a layout.
        if (offscreenBits_)
            std::memset(offscreenBits_, 0,
                        static_cast<size_t>(rcClient.right - rcClient.left) * (rcClient.bottom - rcClient.top) * 4);
        // The root is placed again in the inset client rectangle as in a full layout, but the
        // bitmap is kept rather than dropped; the clearing above removes what the old state drew.
        RECT rc = rcClient;
        rc.left += layeredInset_.left;
        rc.top += layeredInset_.top;
        rc.right -= layeredInset_.right;
        rc.bottom -= layeredInset_.bottom;
        root_->SetPos(rc, true);
    }

    // 5. Layered windows paint everything they accumulated, off-screen.
    bool offscreen = offscreenPaint_;
    if (layered) {
        const LONG_PTR ex = ::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
        // UpdateLayeredWindow needs WS_EX_LAYERED, so it is added if missing; layered painting
        // always goes off-screen, widening rcPaint by everything in layeredUpdate_ and clipping it
        // to the client.
        if (!(ex & WS_EX_LAYERED)) ::SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, ex | WS_EX_LAYERED);
        offscreen = true;
        ::UnionRect(&rcPaint, &rcPaint, &layeredUpdate_);
        layeredUpdate_ = {};
        ::IntersectRect(&rcPaint, &rcPaint, &rcClient);
    }

    if (offscreen) {
        // 6. Into the off-screen bitmap.
        if (!EnsureOffscreen(rcClient)) {
            // If the bitmap cannot be created, the paint is ended and the window invalidated so
            // the next paint tries again.
            painting_ = false;
            ::EndPaint(hwnd_, &ps);
            Invalidate();
            return;
        }
        {
            nq::scoped_select selected(hdcOffscreen_.get(), bmpOffscreen_.get());
            const int width = rcClient.right - rcClient.left;
            // In a layered window the painted rows are first reset to transparent black, so alpha
            // starts at 0 wherever nothing is drawn this time.
            if (layered && offscreenBits_) {
                for (int y = std::max<int>(0, rcPaint.top); y < rcPaint.bottom; ++y)
                    std::memset(offscreenBits_ + (static_cast<size_t>(y) * width + rcPaint.left) * 4, 0,
                                static_cast<size_t>(rcPaint.right - rcPaint.left) * 4);
            }
            {
                CRenderClip clip;
                // The clip limits drawing to rcPaint only inside this block; child printing and
                // post-paint run after it is released.
                RenderEngine::GenerateClip(hdcOffscreen_.get(), rcPaint, clip);
                root_->Paint(hdcOffscreen_.get(), rcPaint, nullptr);
            }
            if (layered) {
                // Native child windows are printed into the layered image.
                for (auto it = nativeWindows_.begin(); it != nativeWindows_.end();) {
                    HWND child = it->second;
                    if (!::IsWindow(child)) {
                        it = nativeWindows_.erase(it);
                        continue;
                    }
                    ++it;
                    if (!::IsWindowVisible(child)) continue;
                    RECT rcChild;
                    ::GetWindowRect(child, &rcChild);
                    ::MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<LPPOINT>(&rcChild), 2);
                    const int cw = rcChild.right - rcChild.left, ch = rcChild.bottom - rcChild.top;
                    if (cw <= 0 || ch <= 0) continue;
                    // Each visible child renders itself through WM_PRINT into a temporary 32-bit
                    // DIB the size of its window, whose rectangle has been mapped into client
                    // coordinates.
                    nq::unique_hdc childDC(::CreateCompatibleDC(hdcPaint_));
                    BYTE* childBits = nullptr;
                    nq::unique_hbitmap childBmp = CreateDib32(hdcPaint_, cw, ch, &childBits);
                    if (!childDC || !childBmp || !childBits) continue;
                    nq::scoped_select sel(childDC.get(), childBmp.get());
                    ::SendMessageW(child, WM_PRINT, reinterpret_cast<WPARAM>(childDC.get()),
                                   PRF_CHECKVISIBLE | PRF_CLIENT | PRF_CHILDREN | PRF_OWNED);
                    for (int y = 0; y < ch; ++y) {
                        const int ty = rcChild.top + y;
                        if (ty < 0 || ty >= rcClient.bottom) continue;
                        for (int x = 0; x < cw; ++x) {
                            const int tx = rcChild.left + x;
                            if (tx < 0 || tx >= width) continue;
                            BYTE* src = childBits + (static_cast<size_t>(y) * cw + x) * 4;
                            // All-zero pixels count as untouched and are left out, and the rest
                            // are copied opaque; e.g. a child at client x = -5 has its first 5
                            // columns skipped.
                            if ((src[0] | src[1] | src[2] | src[3]) == 0) continue;
                            BYTE* dst = offscreenBits_ + (static_cast<size_t>(ty) * width + tx) * 4;
                            dst[0] = src[0];
                            dst[1] = src[1];
                            dst[2] = src[2];
                            dst[3] = 255;
                        }
                    }
                }
            }
            const auto postPaint = postPaint_;
            for (CControlUI* c : postPaint) c->DoPostPaint(hdcOffscreen_.get(), rcPaint);

            // 7. Out to the screen.
            if (layered) {
                FinishLayered(rcPaint, rcClient);
            } else {
                ::BitBlt(windowDC, rcPaint.left, rcPaint.top, rcPaint.right - rcPaint.left,
                         rcPaint.bottom - rcPaint.top, hdcOffscreen_.get(), rcPaint.left, rcPaint.top, SRCCOPY);
                // With showDirty_ the repainted rectangle is outlined with the process's dirty pen
                // and a hollow brush, leaving its contents visible.
                if (showDirty_ && detail::Process().dirtyPen) {
                    nq::scoped_select pen(windowDC, detail::Process().dirtyPen.get());
                    nq::scoped_select brush(windowDC, ::GetStockObject(HOLLOW_BRUSH));
                    ::Rectangle(windowDC, rcPaint.left, rcPaint.top, rcPaint.right, rcPaint.bottom);
                }
            }
        }
    } else {
        // 8. Straight into the window DC.
        CRenderClip clip;
        // Without off-screen painting, controls draw directly into the window DC, clipped to
        // rcPaint.
        RenderEngine::GenerateClip(windowDC, rcPaint, clip);
        root_->Paint(windowDC, rcPaint, nullptr);
        const auto postPaint = postPaint_;
        for (CControlUI* c : postPaint) c->DoPostPaint(windowDC, rcPaint);
    }

    // 9. Done. Images decoded ahead for this paint and not drawn go.
    EndDecodeAhead();
    ::EndPaint(hwnd_, &ps);
    // Layered output went through UpdateLayeredWindow, so the whole window is validated to clear
    // any update region still left.
    if (layered) ::ValidateRect(hwnd_, nullptr);
    painting_ = false;
    layeredChanged_ = false;
    // A layout requested during this paint, for example by a "windowinit" handler, schedules
    // another paint; "windowsize" is sent only after EndPaint and after painting_ is cleared.
    if (updateNeeded_) ::InvalidateRect(hwnd_, nullptr, FALSE);
    if (fullLayout_) SendNotify(root_, L"windowsize", 0, 0, true);
    // A shadow that draws nothing gets its window now that the page is out.
    if (shadow_) shadow_->CreateWaiting();
}

}  // namespace SkinUI
