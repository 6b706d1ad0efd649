/*
 * Draws skin UI elements onto GDI device contexts: nine-part, tiled and faded bitmaps, colour
 * fills, gradients, lines and text, and keeps the per-host image caches these draws read from. An
 * image draw goes from DrawImageString through the host's parsed draw info and GetImageEx to
 * DrawImageParts, whose pieces end in AlphaBlend, BitBlt or StretchBlt. Alpha blending and
 * gradients use msimg32 when it loads and the process-wide software flag is off; otherwise they
 * run as pixel loops over DIB sections. CRenderHost can decode a list of images on a worker
 * thread, and GetImageEx claims those results by name. EndDecodeAhead must join that worker before
 * its batch is freed, and the destructor, SetDpi on a scale change and ResetImages all call it.
 * The reference-drawing flag switches off every shortcut that only aims at speed.
 */
#include "ui/render/uirender.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "nqpublic/nqbase/nqsecurity.h"
#include "nqpublic/nqbase/nqstack.h"
#include "ui/core/uivalue.h"
#include "ui/render/uisurface.h"

namespace SkinUI {
namespace {

// ---------------------------------------------------------------------------
// msimg32 entry points, looked up once.

using AlphaBlendFn = BOOL(WINAPI*)(HDC, int, int, int, int, HDC, int, int, int, int, BLENDFUNCTION);
using GradientFillFn = BOOL(WINAPI*)(HDC, PTRIVERTEX, ULONG, PVOID, ULONG, ULONG);

// Both pointers stay null when msimg32 or the named export cannot be found, and every caller then
// takes its software path.
struct Msimg32 {
    AlphaBlendFn alphaBlend = nullptr;
    GradientFillFn gradientFill = nullptr;
};

// The lambda runs once, on the first call from any thread, because a function-local static is
// initialised once under C++ rules. Later calls return the same two pointers.
const Msimg32& Msimg() {
    static const Msimg32 entries = [] {
        Msimg32 m;
        // Kept loaded for the life of the process.
        if (HMODULE h = nq::LoadSystemLibrary(L"msimg32.dll")) {
            m.alphaBlend = reinterpret_cast<AlphaBlendFn>(::GetProcAddress(h, "AlphaBlend"));
            m.gradientFill = reinterpret_cast<GradientFillFn>(::GetProcAddress(h, "GradientFill"));
        }
        return m;
    }();
    return entries;
}

// Process-wide switches read by every drawing thread. The first forces the software blend and
// gradient even when msimg32 is present. The second turns off the speed shortcuts: clipping
// same-size pieces, copying opaque sources, direct DIB fills and the GDI+ font cache.
std::atomic<bool> g_softwareBlending{false};
std::atomic<bool> g_referenceDrawing{false};

inline int Width(const RECT& r) { return r.right - r.left; }
inline int Height(const RECT& r) { return r.bottom - r.top; }
// A zero or inverted width or height counts as empty, so {10,0,10,5} draws nothing.
inline bool IsEmptyRect(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
// IntersectRect returns FALSE for an empty overlap, so rectangles that only share an edge do not
// touch.
inline bool Touches(const RECT& a, const RECT& b) {
    RECT t;
    return ::IntersectRect(&t, &a, &b) != FALSE;
}
// Drops the alpha byte: 0x80FF8000 becomes RGB(255,128,0).
inline COLORREF ToColorRef(DWORD argb) {
    return RGB((argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff);
}

// A 32-bit top-down DIB section with its own memory DC.
struct DibSurface {
    // Owns the memory DC. The bitmap is selected into it until the destructor puts `old` back.
    nq::unique_hdc dc;
    nq::unique_hbitmap bitmap;
    // Pixel memory of the DIB, 4 bytes per pixel in B, G, R, A order, rows top-down. It is null
    // until Create succeeds.
    BYTE* bits = nullptr;
    HGDIOBJ old = nullptr;
    int width = 0, height = 0;

    // On failure the surface stays unusable: `bits` stays null and callers return without drawing.
    bool Create(HDC compatible, int w, int h) {
        BYTE* p = nullptr;
        bitmap = CreateDib32(compatible, w, h, &p);
        if (!bitmap) return false;
        dc.reset(::CreateCompatibleDC(compatible));
        if (!dc) return false;
        old = ::SelectObject(dc.get(), bitmap.get());
        bits = p;
        width = w;
        height = h;
        return true;
    }
    // Selects the previous bitmap back before the members are destroyed, so the DIB is no longer
    // selected into a DC when its guard deletes it.
    ~DibSurface() {
        if (dc && old) ::SelectObject(dc.get(), old);
    }
};

// Source-over blend of premultiplied pixels, the arithmetic of AlphaBlend:
// with per-pixel alpha, dst = src * ca / 255 + dst * (255 - srcAlpha * ca / 255) / 255.
bool SoftwareAlphaBlend(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                        BLENDFUNCTION bf) {
    // Copies the destination area into `under`, stretches the source to the destination size into
    // `over`, mixes them pixel by pixel, then writes `under` back. GdiFlush makes the two blits
    // reach the DIB memory before the loop reads it. Example with per-pixel alpha and ca 255:
    // source (100,50,0,128) over destination (200,200,200,255) gives sa 128 and a blue of 100 +
    // 200*127/255 = 199.
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
    DibSurface under, over;
    if (!under.Create(dst, w, h) || !over.Create(dst, w, h)) return false;
    ::BitBlt(under.dc.get(), 0, 0, w, h, dst, x, y, SRCCOPY);
    ::SetStretchBltMode(over.dc.get(), COLORONCOLOR);
    ::StretchBlt(over.dc.get(), 0, 0, w, h, src, sx, sy, sw, sh, SRCCOPY);
    ::GdiFlush();
    const unsigned ca = bf.SourceConstantAlpha;
    const bool perPixel = (bf.AlphaFormat & AC_SRC_ALPHA) != 0;
    const size_t count = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < count; ++i) {
        BYTE* d = under.bits + i * 4;
        const BYTE* s = over.bits + i * 4;
        // Without AC_SRC_ALPHA every pixel is weighted by the constant alpha alone.
        const unsigned sa = perPixel ? s[3] * ca / 255 : ca;
        for (int c = 0; c < 4; ++c) {
            const unsigned sc = s[c] * ca / 255;
            const unsigned v = sc + d[c] * (255 - sa) / 255;
            // A source channel above its own alpha can push the sum past 255, so the result is
            // capped to a byte.
            d[c] = static_cast<BYTE>(v > 255 ? 255 : v);
        }
    }
    return ::BitBlt(dst, x, y, w, h, under.dc.get(), 0, 0, SRCCOPY) != FALSE;
}

// AC_SRC_ALPHA is always set, so the source's per-pixel alpha counts and `fade` scales it. The
// result of either blend is not checked.
void Blend(HDC dst, const RECT& d, HDC src, const RECT& s, BYTE fade) {
    BLENDFUNCTION bf = {AC_SRC_OVER, 0, fade, AC_SRC_ALPHA};
    const AlphaBlendFn alphaBlend = Msimg().alphaBlend;
    if (alphaBlend && !g_softwareBlending.load())
        alphaBlend(dst, d.left, d.top, Width(d), Height(d), src, s.left, s.top, Width(s), Height(s), bf);
    else
        SoftwareAlphaBlend(dst, d.left, d.top, Width(d), Height(d), src, s.left, s.top, Width(s), Height(s), bf);
}

// Two-colour linear ramp without msimg32.
void SoftwareGradient(HDC hDC, const RECT& rc, DWORD first, DWORD second, bool vertical) {
    // Uses the low three bytes of each colour; c 0 is blue, which matches byte 0 of a DIB pixel.
    // Example: blue 0 to 200 over a span of 5 gives 0, 50, 100, 150, 200, so the last pixel
    // carries `second` exactly. A span of 1 takes `first`, and the alpha of both inputs is
    // ignored.
    DibSurface ramp;
    const int w = Width(rc), h = Height(rc);
    if (!ramp.Create(hDC, w, h)) return;
    const int span = vertical ? h : w;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int pos = vertical ? y : x;
            BYTE* p = ramp.bits + (static_cast<size_t>(y) * w + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const int a = (first >> (8 * c)) & 0xff, b = (second >> (8 * c)) & 0xff;
                p[c] = static_cast<BYTE>(span > 1 ? a + (b - a) * pos / (span - 1) : a);
            }
            p[3] = 255;
        }
    }
    ::BitBlt(hDC, rc.left, rc.top, w, h, ramp.dc.get(), 0, 0, SRCCOPY);
}

// Falls back to the pixel loop when GradientFill is missing or software blending is forced.
void FillGradient(HDC hDC, const RECT& rc, DWORD first, DWORD second, bool vertical) {
    const GradientFillFn gradientFill = Msimg().gradientFill;
    if (!gradientFill || g_softwareBlending.load()) {
        SoftwareGradient(hDC, rc, first, second, vertical);
        return;
    }
    // Opaque corner colours, 8 bits each widened to the 16 of TRIVERTEX.
    auto vertex = [](LONG x, LONG y, DWORD argb) {
        // Each channel moves into the high byte of the 16-bit field, so red 0x80 becomes 0x8000.
        return TRIVERTEX{x, y, static_cast<COLOR16>(((argb >> 16) & 0xff) << 8),
                         static_cast<COLOR16>(((argb >> 8) & 0xff) << 8), static_cast<COLOR16>((argb & 0xff) << 8),
                         0xff00};
    };
    TRIVERTEX v[2] = {vertex(rc.left, rc.top, first), vertex(rc.right, rc.bottom, second)};
    // One rectangle from vertex 0 (top-left) to vertex 1 (bottom-right). The mode picks whether
    // colour changes along y or along x.
    GRADIENT_RECT r = {0, 1};
    gradientFill(hDC, v, 2, &r, 1, vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H);
}

// The DWORD already has the A, R, G, B byte layout of Gdiplus::ARGB, so it passes unchanged.
Gdiplus::Color ToGdiplusColor(DWORD argb) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(argb)); }

}  // namespace

// ---------------------------------------------------------------------------
// CRenderHost

namespace {
// Atomic because the worker reads it while a test may set it from another thread.
std::atomic<CRenderHost::AheadHook> g_aheadHook{nullptr};
}  // namespace

void CRenderHost::SetDecodeAheadHookForTesting(AheadHook hook) { g_aheadHook = hook; }

// The worker's decodes: the requests in order, each with its result once
// done. `next` is the first request the worker has not finished.
struct CRenderHost::Ahead {
    // `taken` is set by the first lookup of the name, even when that lookup's resType or mask
    // differ and the image is not handed out.
    struct Item {
        ImageRequest request;
        std::unique_ptr<ImageInfo> image;
        bool taken = false;
    };
    // Filled before the thread starts and never resized afterwards, so indexes stay valid for the
    // worker.
    std::vector<Item> items;
    size_t next = 0;
    bool ended = false;  // nobody takes the rest: the worker stops after its present decode
    // Resource module the decodes load from: the host's own instance, copied at start.
    HINSTANCE instance = nullptr;
    // Passed to the test hook only.
    CRenderHost* host = nullptr;
    std::mutex lock;
    std::condition_variable done;
    nq::unique_handle thread;

    // Copies each request under the lock, decodes with the lock released so TakeAhead and the
    // counters are not held up, then stores the result and advances `next` under the lock before
    // waking waiters. `ended` is checked before each decode, so a decode already running still
    // finishes. The hook gets the number of decodes done so far.
    static DWORD WINAPI Run(void* data) {
        Ahead& ahead = *static_cast<Ahead*>(data);
        // Drawing looks up its blending functions at the first image: done
        // here too, off the window's thread.
        RenderEngine::IsSoftwareBlending();
        for (size_t i = 0;; ++i) {
            ImageRequest request;
            {
                std::lock_guard<std::mutex> hold(ahead.lock);
                if (i >= ahead.items.size() || ahead.ended) break;
                request = ahead.items[i].request;
            }
            std::unique_ptr<ImageInfo> image = LoadSkinImage(request.name, request.resType, request.mask,
                                                             ahead.instance);
            {
                std::lock_guard<std::mutex> hold(ahead.lock);
                ahead.items[i].image = std::move(image);
                ahead.next = i + 1;
            }
            ahead.done.notify_all();
            if (const AheadHook hook = g_aheadHook) hook(ahead.host, i + 1);
        }
        // The stack this thread wrote goes back (Wine would keep it until
        // another thread ends).
        nq::ReleaseUnusedStack();
        return 0;
    }
};

CRenderHost::CRenderHost() = default;
// Joins the worker before the Ahead it reads is freed with this host.
CRenderHost::~CRenderHost() { EndDecodeAhead(); }

// Only one batch runs at a time; a second call while one runs is ignored. Empty names, names
// already in either cache and repeats of a listed name are skipped, and for a repeat the first
// request is kept. With nothing left, or when the thread cannot start, ahead_ stays null and
// TakeAhead finds nothing.
void CRenderHost::DecodeAhead(std::vector<ImageRequest> requests) {
    if (ahead_) return;
    // Reset even when no batch starts, so DecodedAhead then reports 0.
    decodedAhead_ = 0;
    auto ahead = std::make_unique<Ahead>();
    for (ImageRequest& request : requests) {
        if (request.name.empty() || GetImage(request.name)) continue;
        const bool listed = std::any_of(ahead->items.begin(), ahead->items.end(),
                                        [&](const Ahead::Item& item) { return item.request.name == request.name; });
        if (!listed) ahead->items.push_back(Ahead::Item{std::move(request), nullptr, false});
    }
    if (ahead->items.empty()) return;
    ahead->instance = instance_;
    ahead->host = this;
    // The thread gets the raw Ahead pointer; moving the unique_ptr afterwards does not move the
    // object.
    ahead->thread.reset(::CreateThread(nullptr, 256 * 1024, &Ahead::Run, ahead.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!ahead->thread) return;  // every image decodes when it is drawn
    ahead_ = std::move(ahead);
}

// Setting `ended` under the lock makes the worker stop at its next check. The wait lets a decode
// in progress finish, and the finished count is kept in decodedAhead_ before the batch, with every
// image not yet taken, is freed.
void CRenderHost::EndDecodeAhead() {
    if (!ahead_) return;
    {
        std::lock_guard<std::mutex> hold(ahead_->lock);
        ahead_->ended = true;
    }
    ::WaitForSingleObject(ahead_->thread.get(), INFINITE);
    decodedAhead_ = ahead_->next;
    ahead_.reset();
}

// False when no batch exists, which includes every time after EndDecodeAhead has returned.
bool CRenderHost::DecodeAheadEnded() const {
    if (!ahead_) return false;
    std::lock_guard<std::mutex> hold(ahead_->lock);
    return ahead_->ended;
}

// Number of requests the worker finished, successes and failures alike. After the batch ends it is
// the count reached at that moment.
size_t CRenderHost::DecodedAhead() const {
    if (!ahead_) return decodedAhead_;
    std::lock_guard<std::mutex> hold(ahead_->lock);
    return ahead_->next;
}

// Counts requests no lookup has claimed yet, decoded or not.
size_t CRenderHost::AheadCount() const {
    if (!ahead_) return 0;
    std::lock_guard<std::mutex> hold(ahead_->lock);
    return static_cast<size_t>(std::count_if(ahead_->items.begin(), ahead_->items.end(),
                                             [](const Ahead::Item& item) { return !item.taken; }));
}

// Claims the first unclaimed item with this name and blocks the caller until the worker has
// finished that item. Example: with three items and `next` 1, a lookup of the third waits until
// `next` reaches 3. On a resType or mask mismatch the item is still marked taken, false is
// returned and the caller loads the image itself. The image handed out is null when the worker's
// decode failed.
bool CRenderHost::TakeAhead(const std::wstring& name, const std::wstring& resType, DWORD mask,
                            std::unique_ptr<ImageInfo>& image) {
    if (!ahead_) return false;
    std::unique_lock<std::mutex> hold(ahead_->lock);
    auto& items = ahead_->items;
    const auto it = std::find_if(items.begin(), items.end(),
                                 [&](const Ahead::Item& item) { return !item.taken && item.request.name == name; });
    if (it == items.end()) return false;
    it->taken = true;
    if (it->request.resType != resType || it->request.mask != mask) return false;
    const size_t index = static_cast<size_t>(it - items.begin());
    ahead_->done.wait(hold, [&] { return ahead_->next > index; });
    image = std::move(items[index].image);
    return true;
}

// Parsing of the image and modify strings is left to drawInfos_, which is given the host's DPI;
// the result is its stored entry.
const ImageDrawInfo* CRenderHost::GetDrawInfo(const std::wstring& image, const std::wstring& modify) {
    return &drawInfos_.Get(image, modify, &dpi_);
}

// Lookup order: own cache, shared cache, an image decoded ahead, then a fresh load. `useHSL` only
// takes effect when the image is stored here, not on a cache hit.
const ImageInfo* CRenderHost::GetImageEx(const std::wstring& name, const std::wstring& resType, DWORD mask,
                                         bool useHSL, HINSTANCE instance) {
    if (const ImageInfo* own = images_.Find(name)) return own;
    if (const ImageInfo* shared = SharedImageCache().Find(name)) return shared;
    // Decoded ahead for this host's own resources only.
    std::unique_ptr<ImageInfo> image;
    // A null instance means the host's own, so such requests may use the worker's results.
    if ((!instance || instance == instance_) && TakeAhead(name, resType, mask, image))
        return StoreImage(name, std::move(image), resType, mask, useHSL, false);
    return AddImage(name, resType, mask, useHSL, false, instance);
}

// An empty name yields null without a load, and a null instance falls back to the host's.
const ImageInfo* CRenderHost::AddImage(const std::wstring& name, const std::wstring& resType, DWORD mask,
                                       bool useHSL, bool shared, HINSTANCE instance) {
    if (name.empty()) return nullptr;
    return StoreImage(name, LoadSkinImage(name, resType, mask, instance ? instance : instance_), resType, mask,
                      useHSL, shared);
}

// A failed load is not stored, so the next lookup of the name tries to load again.
const ImageInfo* CRenderHost::StoreImage(const std::wstring& name, std::unique_ptr<ImageInfo> image,
                                         const std::wstring& resType, DWORD mask, bool useHSL, bool shared) {
    if (!image) return nullptr;  // nothing negative is cached
    image->useHSL = useHSL;
    image->resType = resType;
    image->mask = mask;
    // For HSL use, a copy of the original 32-bit pixels is kept in srcBits; a 100x20 image copies
    // 8000 bytes. When that allocation fails the image is still stored, without the copy.
    if (useHSL) {
        const size_t bytes = static_cast<size_t>(image->width) * image->height * 4;
        image->srcBits.reset(new (std::nothrow) BYTE[bytes]);
        if (image->srcBits) std::memcpy(image->srcBits.get(), image->bits, bytes);
    }
    // allShared_ sends every image of this host to the process-wide cache.
    CImageCache& target = (shared || allShared_) ? SharedImageCache() : images_;
    return target.Add(name, std::move(image));
}

// Looks in both caches only and never loads.
const ImageInfo* CRenderHost::GetImage(const std::wstring& name) const {
    if (const ImageInfo* own = images_.Find(name)) return own;
    return SharedImageCache().Find(name);
}

void CRenderHost::RemoveImage(const std::wstring& name, bool shared) {
    if (shared)
        SharedImageCache().Remove(name);
    else
        images_.Remove(name);
}

// The host's own images and draw infos are dropped on every call, even when the scale does not
// change. The shared cache is left as it is.
void CRenderHost::SetDpi(int dpi) {
    const int before = dpi_.GetScale();
    dpi_.SetDpi(dpi);
    // The decodes ahead were asked for by names chosen for a scale (an SVG
    // name carries it): they stay while the scale stays.
    if (dpi_.GetScale() != before) EndDecodeAhead();
    drawInfos_.Clear();
    images_.Clear();
}

// Ends the worker first so no image decoded for the old set is claimed after the caches are
// cleared.
void CRenderHost::ResetImages() {
    EndDecodeAhead();
    drawInfos_.Clear();
    images_.Clear();
}

// An unknown id, or an id mapped to a null font, yields the stock GUI font.
HFONT CRenderHost::GetFont(int id) {
    const auto it = fonts_.find(id);
    if (it != fonts_.end() && it->second) return it->second;
    return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
}

// ---------------------------------------------------------------------------
// CRenderClip

CRenderClip::~CRenderClip() {
    // A null DC means GenerateClip never ran on this object, so there is nothing to restore.
    if (!hDC_) return;
    // Back to the region that was there before (or to none).
    ::SelectClipRgn(hDC_, hadRegion_ ? oldRgn_.get() : nullptr);
}

// Saves the DC's current clip so the destructor can restore it, then clips to `rc` intersected
// with it. GetClipRgn returns 1 only when a clip region exists. With none, the saved region is
// reset to the clip box, which also bounds the new clip.
void RenderEngine::GenerateClip(HDC hDC, const RECT& rc, CRenderClip& clip) {
    RECT box = {};
    ::GetClipBox(hDC, &box);
    clip.oldRgn_.reset(::CreateRectRgnIndirect(&box));
    clip.hadRegion_ = clip.oldRgn_ && ::GetClipRgn(hDC, static_cast<HRGN>(clip.oldRgn_.get())) == 1;
    if (!clip.hadRegion_ && clip.oldRgn_) ::SetRectRgn(clip.oldRgn_.get(), box.left, box.top, box.right, box.bottom);
    clip.rgn_.reset(::CreateRectRgnIndirect(&rc));
    // Without either region the intersection is skipped and whatever region exists is selected.
    if (clip.rgn_ && clip.oldRgn_) ::CombineRgn(clip.rgn_.get(), clip.rgn_.get(), clip.oldRgn_.get(), RGN_AND);
    clip.hDC_ = hDC;
    clip.rcItem_ = rc;
    ::SelectClipRgn(hDC, clip.rgn_.get());
}

// First clips as GenerateClip does, then cuts the result to a rounded rectangle around `rcItem`,
// widened by one pixel on the right and bottom. It is selected again because SelectClipRgn takes a
// copy of the region, so the later CombineRgn does not reach the DC by itself.
void RenderEngine::GenerateRoundClip(HDC hDC, const RECT& rc, const RECT& rcItem, int width, int height,
                                     CRenderClip& clip) {
    GenerateClip(hDC, rc, clip);
    nq::unique_hrgn round(::CreateRoundRectRgn(rcItem.left, rcItem.top, rcItem.right + 1, rcItem.bottom + 1, width, height));
    if (round && clip.rgn_) {
        ::CombineRgn(clip.rgn_.get(), clip.rgn_.get(), round.get(), RGN_AND);
        ::SelectClipRgn(hDC, clip.rgn_.get());
    }
}

void RenderEngine::SetSoftwareBlending(bool on) { g_softwareBlending.store(on); }
// Also true when AlphaBlend could not be found. The call runs the one-time msimg32 lookup.
bool RenderEngine::IsSoftwareBlending() { return g_softwareBlending.load() || !Msimg().alphaBlend; }
void RenderEngine::SetReferenceDrawing(bool on) { g_referenceDrawing.store(on); }
bool RenderEngine::IsReferenceDrawing() { return g_referenceDrawing.load(); }

// ---------------------------------------------------------------------------
// Images

std::unique_ptr<ImageInfo> RenderEngine::LoadSkinImage(const std::wstring& name, const std::wstring& resType,
                                                       DWORD mask, HINSTANCE instance) {
    return SkinUI::LoadSkinImage(name, resType, mask, instance);
}

// An all-zero `dest` means the whole item. Otherwise left and top are offsets from the item's left
// and top, and right and bottom are clamped to the item. Example: item {100,0,300,50} and dest
// {10,5,500,45} give {110,5,300,45}.
RECT RenderEngine::ImageDestination(const RECT& rcItem, const RECT& dest) {
    if (dest.left == 0 && dest.top == 0 && dest.right == 0 && dest.bottom == 0) return rcItem;
    RECT d;
    d.left = rcItem.left + dest.left;
    d.top = rcItem.top + dest.top;
    d.right = std::min<LONG>(rcItem.right, rcItem.left + dest.right);
    d.bottom = std::min<LONG>(rcItem.bottom, rcItem.top + dest.bottom);
    // Example: item {100,0,300,50} and dest {-40,5,-10,45} give a right of 90, left of the item,
    // so both sides are taken from the right edge: {260,5,290,45}. This branch does not clamp.
    if (d.right < rcItem.left) {  // negative right: counted from the right edge
        d.left = rcItem.right + dest.left;
        d.right = rcItem.right + dest.right;
    }
    if (d.bottom < rcItem.top) {
        d.top = rcItem.bottom + dest.top;
        d.bottom = rcItem.bottom + dest.bottom;
    }
    return d;
}

bool RenderEngine::DrawImageString(HDC hDC, IRenderHost* host, const RECT& rcItem, const RECT& rcPaint,
                                   const std::wstring& image, const std::wstring& modify, HINSTANCE instance) {
    if (!hDC || !host || image.empty()) return false;
    return DrawImageInfo(hDC, host, rcItem, rcPaint, host->GetDrawInfo(image, modify), instance);
}

// Returns false only when there is no draw info, no image or no bitmap. Nothing to paint outside
// the item or the paint rectangle still counts as success. The image is always fetched without HSL
// data.
bool RenderEngine::DrawImageInfo(HDC hDC, IRenderHost* host, const RECT& rcItem, const RECT& rcPaint,
                                 const ImageDrawInfo* info, HINSTANCE instance) {
    if (!hDC || !host || !info) return false;
    // 1. The image.
    if (info->imageName.empty()) return false;
    const ImageInfo* image = host->GetImageEx(info->imageName, info->resType, info->mask, false, instance);
    if (!image || !image->hBitmap()) return false;
    const RECT dest = ImageDestination(rcItem, info->dest);
    // 2. The source part, clipped to the image.
    RECT source = info->source;
    // An all-zero source means the whole image. Only right and bottom are clipped to the image;
    // left and top are used as given.
    if (source.left == 0 && source.top == 0 && source.right == 0 && source.bottom == 0)
        source = RECT{0, 0, image->width, image->height};
    source.right = std::min<LONG>(source.right, image->width);
    source.bottom = std::min<LONG>(source.bottom, image->height);
    // 3. Nothing to do outside the control or the paint rectangle.
    if (!Touches(dest, rcItem) || !Touches(dest, rcPaint)) return true;
    // 4. Blit.
    const bool alpha = host->IsLayered() ? true : image->alpha;
    // `!image->alpha` tells DrawImageParts the source is fully opaque, which lets it copy instead
    // of blend.
    DrawImageParts(hDC, image->hBitmap(), !image->alpha, dest, rcPaint, source, info->corner, alpha, info->fade,
                   info->hole, info->xtiled, info->ytiled);
    return true;
}

void RenderEngine::DrawImage(HDC hDC, HBITMAP hBitmap, const RECT& rc, const RECT& rcPaint, const RECT& rcBmpPart,
                             const RECT& rcCorners, bool alpha, BYTE fade, bool hole, bool xtiled, bool ytiled) {
    // Passes false for the opaque-source hint, so a blend stays a blend here.
    DrawImageParts(hDC, hBitmap, false, rc, rcPaint, rcBmpPart, rcCorners, alpha, fade, hole, xtiled, ytiled);
}

void RenderEngine::DrawImageParts(HDC hDC, HBITMAP hBitmap, bool opaqueSource, const RECT& rc, const RECT& rcPaint,
                                  const RECT& rcBmpPart, const RECT& rcCorners, bool alpha, BYTE fade, bool hole,
                                  bool xtiled, bool ytiled) {
    // Draws `rcBmpPart` of the bitmap into `rc`, split by `rcCorners` into four corners, four
    // edges and a middle, with the middle stretched or tiled. Each piece is painted only where it
    // reaches `rcPaint`.
    if (!hDC || !hBitmap || IsEmptyRect(rc) || IsEmptyRect(rcBmpPart)) return;
    // 1. The bitmap in a memory DC.
    nq::unique_hdc memDC(::CreateCompatibleDC(hDC));
    if (!memDC) return;
    // Restores the memory DC's previous bitmap when it goes out of scope, before memDC is deleted.
    nq::scoped_select selected(memDC.get(), hBitmap);
    ::SetStretchBltMode(hDC, COLORONCOLOR);

    // 2. Blended or copied.
    const bool blend = alpha || fade < 255;
    // A part drawn at its own size shows the same pixels when only its piece
    // inside the paint rectangle is drawn; and blending a source whose every
    // pixel is opaque, without fade, writes exactly the source: a copy.
    const bool fast = !g_referenceDrawing.load();
    // A full-strength blend of an opaque source writes the source pixels unchanged, so a copy
    // gives the same result.
    const bool copyOpaque = fast && blend && opaqueSource && fade == 255;
    // For a piece drawn at its own size, only the part inside `rcPaint` is sent, with the source
    // moved by the same offset. Example: d {10,10,60,30}, s {0,0,50,20} and paint {40,0,100,100}
    // give t {40,10,60,30} and st {30,0,50,20}. A scaled piece is drawn whole and left to the DC's
    // clip.
    auto part = [&](const RECT& d, const RECT& s) {
        if (IsEmptyRect(d) || IsEmptyRect(s) || !Touches(d, rcPaint)) return;
        if (fast && Width(d) == Width(s) && Height(d) == Height(s)) {
            RECT t;
            if (!::IntersectRect(&t, &d, &rcPaint)) return;
            const RECT st = {s.left + t.left - d.left, s.top + t.top - d.top, s.left + t.right - d.left,
                             s.top + t.bottom - d.top};
            if (blend && !copyOpaque)
                Blend(hDC, t, memDC.get(), st, fade);
            else
                ::BitBlt(hDC, t.left, t.top, Width(t), Height(t), memDC.get(), st.left, st.top, SRCCOPY);
            return;
        }
        if (blend)
            Blend(hDC, d, memDC.get(), s, fade);
        else
            ::StretchBlt(hDC, d.left, d.top, Width(d), Height(d), memDC.get(), s.left, s.top, Width(s), Height(s),
                         SRCCOPY);
    };
    const RECT& c = rcCorners;
    const bool noCorners = c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0;
    // An unblended, uncut draw at its own size is one copy of the visible part. This shortcut does
    // not depend on the reference-drawing flag.
    if (!blend && !hole && noCorners && Width(rc) == Width(rcBmpPart) && Height(rc) == Height(rcBmpPart)) {
        RECT t;
        if (::IntersectRect(&t, &rc, &rcPaint))
            ::BitBlt(hDC, t.left, t.top, Width(t), Height(t), memDC.get(), rcBmpPart.left + t.left - rc.left,
                     rcBmpPart.top + t.top - rc.top, SRCCOPY);
        return;
    }

    // 3. The middle, unless it is a hole.
    const RECT dm = {rc.left + c.left, rc.top + c.top, rc.right - c.right, rc.bottom - c.bottom};
    const RECT sm = {rcBmpPart.left + c.left, rcBmpPart.top + c.top, rcBmpPart.right - c.right,
                     rcBmpPart.bottom - c.bottom};
    if (!hole && !IsEmptyRect(dm) && !IsEmptyRect(sm) && Touches(dm, rcPaint)) {
        if (!xtiled && !ytiled) {
            part(dm, sm);
        } else {
            // 4. Tiling: tiles of the source middle's size in each tiled
            //    direction (stretched over the whole middle in the other); the
            //    last tile is cut, and so is its source.
            const int stepX = xtiled ? Width(sm) : Width(dm);
            const int stepY = ytiled ? Height(sm) : Height(dm);
            // The first tile that reaches the paint rectangle (a middle that
            // starts far outside it, as in a scrolled list, is not walked tile by tile).
            auto firstTile = [](LONG start, LONG paintStart, int step) {
                return paintStart > start ? static_cast<int>(start + (paintStart - start) / step * step)
                                          : static_cast<int>(start);
            };
            for (int y = firstTile(dm.top, rcPaint.top, stepY); y < dm.bottom; y += stepY) {
                // The last tile ends at the middle's edge and may be shorter than a step.
                const int h = std::min(stepY, static_cast<int>(dm.bottom) - y);
                if (y + h <= rcPaint.top) continue;
                if (y >= rcPaint.bottom) break;
                // A tiled direction cuts the source to the tile's length; an untiled one stretches
                // the full source middle.
                const int srcH = ytiled ? h : Height(sm);
                for (int x = firstTile(dm.left, rcPaint.left, stepX); x < dm.right; x += stepX) {
                    const int w = std::min(stepX, static_cast<int>(dm.right) - x);
                    if (x + w <= rcPaint.left) continue;
                    if (x >= rcPaint.right) break;
                    const int srcW = xtiled ? w : Width(sm);
                    part(RECT{x, y, x + w, y + h}, RECT{sm.left, sm.top, sm.left + srcW, sm.top + srcH});
                }
            }
        }
    }

    // Corners (both widths set), then edges (their width set).
    const RECT& s = rcBmpPart;
    // Corners are drawn only where both adjoining widths are set.
    if (c.left > 0 && c.top > 0)
        part(RECT{rc.left, rc.top, rc.left + c.left, rc.top + c.top}, RECT{s.left, s.top, s.left + c.left, s.top + c.top});
    if (c.right > 0 && c.top > 0)
        part(RECT{rc.right - c.right, rc.top, rc.right, rc.top + c.top},
             RECT{s.right - c.right, s.top, s.right, s.top + c.top});
    if (c.left > 0 && c.bottom > 0)
        part(RECT{rc.left, rc.bottom - c.bottom, rc.left + c.left, rc.bottom},
             RECT{s.left, s.bottom - c.bottom, s.left + c.left, s.bottom});
    if (c.right > 0 && c.bottom > 0)
        part(RECT{rc.right - c.right, rc.bottom - c.bottom, rc.right, rc.bottom},
             RECT{s.right - c.right, s.bottom - c.bottom, s.right, s.bottom});
    // Each edge spans between its corners and is stretched along its length.
    if (c.left > 0)
        part(RECT{rc.left, rc.top + c.top, rc.left + c.left, rc.bottom - c.bottom},
             RECT{s.left, s.top + c.top, s.left + c.left, s.bottom - c.bottom});
    if (c.top > 0)
        part(RECT{rc.left + c.left, rc.top, rc.right - c.right, rc.top + c.top},
             RECT{s.left + c.left, s.top, s.right - c.right, s.top + c.top});
    if (c.right > 0)
        part(RECT{rc.right - c.right, rc.top + c.top, rc.right, rc.bottom - c.bottom},
             RECT{s.right - c.right, s.top + c.top, s.right, s.bottom - c.bottom});
    if (c.bottom > 0)
        part(RECT{rc.left + c.left, rc.bottom - c.bottom, rc.right - c.right, rc.bottom},
             RECT{s.left + c.left, s.bottom - c.bottom, s.right - c.right, s.bottom});
    // 5. The memory DC is restored and freed by its guards.
}

// ---------------------------------------------------------------------------
// Fills, lines, rectangles

void RenderEngine::DrawColor(HDC hDC, const RECT& rc, DWORD color, int rx, int ry) {
    // An alpha byte of 0, meaning any value below 0x01000000, draws nothing.
    if (!hDC || color < 0x01000000 || IsEmptyRect(rc)) return;
    if (rx == 0 && ry == 0 && (color >> 24) == 0xFF && !g_referenceDrawing.load()) {
        // An opaque rectangle: GDI+ writes the colour with alpha 255 into
        // every pixel the clip lets through; so does a direct fill of the DIB.
        CDibTarget target;
        // When the DIB fill fails, drawing falls through to GDI+.
        if (target.Open(hDC) && target.Fill(rc, color)) return;
    }
    Gdiplus::Graphics g(hDC);
    Gdiplus::SolidBrush brush(ToGdiplusColor(color));
    if (rx == 0 && ry == 0) {
        g.FillRectangle(&brush, static_cast<INT>(rc.left), static_cast<INT>(rc.top), Width(rc), Height(rc));
        return;
    }
    // Right and bottom edges one pixel inside.
    const int x = rc.left, y = rc.top, w = Width(rc) - 1, h = Height(rc) - 1;
    Gdiplus::GraphicsPath path;
    // Rounded rectangle when twice a radius fits in either direction, else an ellipse. Example: a
    // 20x20 rectangle gives w 19; radius 10 (20 is not below 19) gives an ellipse, radius 4 a
    // rounded rectangle.
    if (2 * rx < w || 2 * ry < h) {
        const int dx = 2 * rx, dy = 2 * ry;
        // Clockwise from the top edge; each arc sweeps 90 degrees, starting at 270 for the
        // top-right corner.
        path.AddLine(x + rx, y, x + w - rx, y);
        path.AddArc(x + w - dx, y, dx, dy, 270, 90);
        path.AddLine(x + w, y + ry, x + w, y + h - ry);
        path.AddArc(x + w - dx, y + h - dy, dx, dy, 0, 90);
        path.AddLine(x + w - rx, y + h, x + rx, y + h);
        path.AddArc(x, y + h - dy, dx, dy, 90, 90);
        path.AddLine(x, y + h - ry, x, y + ry);
        path.AddArc(x, y, dx, dy, 180, 90);
        path.CloseFigure();
    } else {
        path.AddEllipse(x, y, w, h);
    }
    g.SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
    Gdiplus::Pen pen(ToGdiplusColor(color), 1.0f);
    // The outline is stroked in the same colour before the fill.
    g.DrawPath(&pen, &path);
    g.FillPath(&brush, &path);
}

void RenderEngine::DrawGradient(HDC hDC, const RECT& rc, DWORD first, DWORD second, bool vertical, int steps) {
    (void)steps;  // the ramp is continuous; steps only matter to banded replacements
    if (!hDC || IsEmptyRect(rc)) return;
    // 1. The averaged alpha; 0 draws nothing.
    const BYTE alpha = static_cast<BYTE>(((first >> 24) + (second >> 24)) / 2);
    if (alpha == 0) return;
    if (alpha == 255) {
        FillGradient(hDC, rc, first, second, vertical);
        return;
    }
    // 2-4. Below 255 the ramp is painted apart (opaque) and blended with the averaged alpha.
    DibSurface ramp;
    if (!ramp.Create(hDC, Width(rc), Height(rc))) return;
    const RECT local = {0, 0, Width(rc), Height(rc)};
    // Paints the ramp opaque into its own DIB at origin 0,0.
    FillGradient(ramp.dc.get(), local, first, second, vertical);
    ::GdiFlush();
    const size_t count = static_cast<size_t>(ramp.width) * ramp.height;
    // Sets every pixel's alpha to 255 whichever fill ran, so the per-pixel alpha Blend uses is
    // full and only the averaged alpha weights the result.
    for (size_t i = 0; i < count; ++i) ramp.bits[i * 4 + 3] = 255;
    Blend(hDC, rc, ramp.dc.get(), local, alpha);
}

// The colour's alpha is dropped. The pen's guard deselects it before unique_hpen deletes it,
// because the guards are destroyed in reverse order.
void RenderEngine::DrawLine(HDC hDC, const RECT& rc, int size, DWORD color, int style) {
    if (!hDC) return;
    LOGPEN lp = {};
    lp.lopnStyle = static_cast<UINT>(style);
    lp.lopnWidth.x = size;
    lp.lopnColor = ToColorRef(color);
    nq::unique_hpen pen(::CreatePenIndirect(&lp));
    if (!pen) return;
    nq::scoped_select selected(hDC, pen.get());
    POINT old;
    ::MoveToEx(hDC, rc.left, rc.top, &old);
    ::LineTo(hDC, rc.right, rc.bottom);
    ::MoveToEx(hDC, old.x, old.y, nullptr);
}

void RenderEngine::DrawRect(HDC hDC, const RECT& rc, int size, DWORD color, int style) {
    (void)style;
    if (!hDC) return;
    // PS_INSIDEFRAME keeps the border inside `rc`, and the null brush leaves the inside unpainted.
    nq::unique_hpen pen(::CreatePen(PS_SOLID | PS_INSIDEFRAME, size, ToColorRef(color)));
    if (!pen) return;
    nq::scoped_select selectedPen(hDC, pen.get());
    nq::scoped_select selectedBrush(hDC, ::GetStockObject(NULL_BRUSH));
    ::Rectangle(hDC, rc.left, rc.top, rc.right, rc.bottom);
}

void RenderEngine::DrawRoundRect(HDC hDC, const RECT& rc, int size, int width, int height, DWORD color, int style) {
    if (!hDC) return;
    nq::unique_hpen pen(::CreatePen(style, size, ToColorRef(color)));
    if (!pen) return;
    nq::scoped_select selectedPen(hDC, pen.get());
    nq::scoped_select selectedBrush(hDC, ::GetStockObject(NULL_BRUSH));
    ::RoundRect(hDC, rc.left, rc.top, rc.right, rc.bottom, width, height);
}

// ---------------------------------------------------------------------------
// Text

namespace {

// Draws through DrawTextW with a transparent background and the host's font selected for the call.
// `rc` is written back when DT_CALCRECT is set.
void GdiText(HDC hDC, IRenderHost* host, RECT& rc, const wchar_t* text, int length, DWORD color, int font, UINT style) {
    ::SetBkMode(hDC, TRANSPARENT);
    ::SetTextColor(hDC, ToColorRef(color));
    nq::scoped_select selected(hDC, host->GetFont(font));
    // Only GdiplusText acts on this bit, so it is cleared before the flags reach DrawTextW.
    style &= ~DT_MIDDLE_ELLIPSIS_UI;
    const std::wstring s(text, static_cast<size_t>(length));
    // Text holding "&#x" draws a single character, and the rest of the text is not drawn.
    const size_t entity = s.find(L"&#x");
    if (entity != std::wstring::npos) {
        // One character given by its code: at most four characters, without a
        // trailing space and then a trailing ';'.
        std::wstring code = s.substr(entity + 3, 4);
        if (!code.empty() && code.back() == L' ') code.pop_back();
        if (!code.empty() && code.back() == L';') code.pop_back();
        const wchar_t ch = static_cast<wchar_t>(ParseColor(code.c_str()));
        ::DrawTextW(hDC, &ch, 1, &rc, style);
        return;
    }
    ::DrawTextW(hDC, s.c_str(), length, &rc, style);
}

// GDI+ fonts made from GDI fonts, kept: making one costs more than drawing a
// short text with it. Keyed by what the font is made from: the GDI font's
// LOGFONT and the DC's mapping mode and DPI. The cache is never destroyed
// with the process (GDI+ may already be shut down then); ReleaseCaches frees
// it while GDI+ runs.
class GdiplusFontCache {
public:
    // The font for the GDI font selected into `hDC`, or null.
    Gdiplus::Font* Get(HDC hDC, HFONT hFont) {
        Key key = {};
        if (!hFont || ::GetObjectW(hFont, sizeof(key.logFont), &key.logFont) != sizeof(key.logFont)) return nullptr;
        key.mapMode = ::GetMapMode(hDC);
        key.dpiX = ::GetDeviceCaps(hDC, LOGPIXELSX);
        key.dpiY = ::GetDeviceCaps(hDC, LOGPIXELSY);
        std::lock_guard<std::mutex> guard(lock_);
        // A linear search under the lock; with at most 64 entries a map is not needed.
        for (const Entry& e : fonts_)
            if (Same(e.key, key)) return e.font.get();
        std::unique_ptr<Gdiplus::Font> font(new Gdiplus::Font(hDC, hFont));
        if (!font || font->GetLastStatus() != Gdiplus::Ok) return nullptr;
        // At the limit the whole cache is dropped rather than evicting one entry.
        if (fonts_.size() >= kMaxFonts) fonts_.clear();
        fonts_.push_back(Entry{key, std::move(font)});
        return fonts_.back().font.get();
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        fonts_.clear();
    }

private:
    static constexpr size_t kMaxFonts = 64;
    struct Key {
        LOGFONTW logFont;
        int mapMode, dpiX, dpiY;
    };
    struct Entry {
        Key key;
        std::unique_ptr<Gdiplus::Font> font;
    };
    // The face name is compared only up to its terminator, so differing bytes after it cannot make
    // the same font two keys.
    static bool Same(const Key& a, const Key& b) {
        // Every member before the face name, then the face name up to its end.
        return std::memcmp(&a.logFont, &b.logFont, offsetof(LOGFONTW, lfFaceName)) == 0 &&
               std::wcsncmp(a.logFont.lfFaceName, b.logFont.lfFaceName, LF_FACESIZE) == 0 &&
               a.mapMode == b.mapMode && a.dpiX == b.dpiX && a.dpiY == b.dpiY;
    }
    std::mutex lock_;
    std::vector<Entry> fonts_;
};

GdiplusFontCache& FontCache() {
    static GdiplusFontCache* const cache = new GdiplusFontCache;  // outlives GDI+ (see above)
    return *cache;
}

// Prepares a Graphics on the DC with the GDI font selected, a GDI+ font and a string format built
// from DrawText flags. The font comes from the host first, then from the shared cache (not in
// reference mode), and last from a new font owned by this object.
struct GdiplusTextSetup {
    Gdiplus::Graphics graphics;
    nq::scoped_select selected;
    std::unique_ptr<Gdiplus::Font> ownFont;
    Gdiplus::Font* font = nullptr;
    std::unique_ptr<Gdiplus::StringFormat> format;

    GdiplusTextSetup(HDC hDC, IRenderHost* host, int fontId, UINT style)
        : graphics(hDC), selected(hDC, host->GetFont(fontId)) {
        font = host->GetGdiplusFont(fontId);
        if (!font && !g_referenceDrawing.load()) font = FontCache().Get(hDC, host->GetFont(fontId));
        if (!font) {
            ownFont.reset(new Gdiplus::Font(hDC, host->GetFont(fontId)));
            font = ownFont.get();
        }
        const int hint = host->GetGdiplusTextRenderingHint();
        graphics.SetTextRenderingHint(
            static_cast<Gdiplus::TextRenderingHint>(hint >= 1 && hint <= 5 ? hint : 0));
        graphics.SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        // The generic typographic format is shared, so a clone is changed instead.
        format.reset(Gdiplus::StringFormat::GenericTypographic()->Clone());
        if (style & DT_END_ELLIPSIS) format->SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
        INT flags = 0;
        if (style & DT_NOCLIP) flags |= Gdiplus::StringFormatFlagsNoClip;
        if (style & DT_SINGLELINE)
            flags |= Gdiplus::StringFormatFlagsNoWrap | Gdiplus::StringFormatFlagsMeasureTrailingSpaces;
        else
            flags |= Gdiplus::StringFormatFlagsMeasureTrailingSpaces;
        // Replaces every flag the clone had with the ones built above.
        format->SetFormatFlags(flags);
        if (style & DT_CENTER)
            format->SetAlignment(Gdiplus::StringAlignmentCenter);
        else if (style & DT_RIGHT)
            format->SetAlignment(Gdiplus::StringAlignmentFar);
        else
            format->SetAlignment(Gdiplus::StringAlignmentNear);
        if (style & DT_VCENTER)
            format->SetLineAlignment(Gdiplus::StringAlignmentCenter);
        else if (style & DT_BOTTOM)
            format->SetLineAlignment(Gdiplus::StringAlignmentFar);
        else
            format->SetLineAlignment(Gdiplus::StringAlignmentNear);
    }

    Gdiplus::RectF Measure(const std::wstring& s, const Gdiplus::RectF& layout) {
        Gdiplus::RectF bound;
        graphics.MeasureString(s.c_str(), static_cast<INT>(s.size()), font, layout, format.get(), &bound);
        return bound;
    }
};

// With DT_CALCRECT it only measures and writes the size into `rc`. Example: a measured width of
// 40.3 gives 40 when exact, else 41, one pixel added after rounding.
void GdiplusText(HDC hDC, IRenderHost* host, RECT& rc, const wchar_t* text, int length, DWORD color, int font,
                 UINT style, bool exact) {
    GdiplusTextSetup t(hDC, host, font, style);
    if (!t.font || !t.format) return;
    const Gdiplus::RectF layout(static_cast<Gdiplus::REAL>(rc.left), static_cast<Gdiplus::REAL>(rc.top),
                                static_cast<Gdiplus::REAL>(Width(rc)), static_cast<Gdiplus::REAL>(Height(rc)));
    std::wstring shown(text, static_cast<size_t>(length));
    if (style & DT_CALCRECT) {
        const Gdiplus::RectF bound = t.Measure(shown, layout);
        if (exact) {
            rc.bottom = rc.top + static_cast<LONG>(std::lround(bound.Height));
            rc.right = rc.left + static_cast<LONG>(std::lround(bound.Width));
        } else {
            rc.bottom = rc.top + static_cast<LONG>(bound.Height + 0.5f) + 1;
            rc.right = rc.left + static_cast<LONG>(bound.Width + 0.5f) + 1;
        }
        return;
    }
    // Middle ellipsis: starting around the centre, each try removes one more character on each
    // side. Example: "abcdefghij" tries "abcd...hij", then "abc...ij". When no try fits, the whole
    // text is drawn.
    if (style & DT_MIDDLE_ELLIPSIS_UI) {
        // Natural widths, measured without a width limit.
        const Gdiplus::RectF open(layout.X, layout.Y, 0.0f, 0.0f);
        // Width zero and height zero in the layout let the measure run without limits.
        auto width = [&](const std::wstring& s) { return static_cast<int>(t.Measure(s, open).Width + 0.5f) + 1; };
        const int available = Width(rc);
        if (available < width(shown)) {
            const std::wstring whole = shown;
            const int n = static_cast<int>(whole.size());
            int k = n / 2, j = k + 1;
            while (j < n) {
                --k;
                if (k < 0) break;
                std::wstring candidate = whole.substr(0, k) + L"..." + whole.substr(j + 1);
                if (available >= width(candidate)) {
                    shown = std::move(candidate);
                    break;
                }
                ++j;
            }
        }
    }
    Gdiplus::SolidBrush brush(ToGdiplusColor(color));
    t.graphics.DrawString(shown.c_str(), static_cast<INT>(shown.size()), t.font, layout, t.format.get(), &brush);
    // A second identical pass, when the host asks for it, darkens the antialiased edges.
    if (host->IsTextRenderDouble())
        t.graphics.DrawString(shown.c_str(), static_cast<INT>(shown.size()), t.font, layout, t.format.get(), &brush);
}

// Outline strategy: the glyph outlines as a path, filled and traced in the colour.
void OutlineText(HDC hDC, IRenderHost* host, RECT& rc, const wchar_t* text, int length, DWORD color, int font,
                 UINT style) {
    // Draws the glyph outlines with the setup's format. The em size comes from the font's height
    // scaled by em height over line spacing; example: height 20, em 2048 and spacing 2355 give
    // about 17.4. It returns without drawing when the family or its metrics cannot be read.
    GdiplusTextSetup t(hDC, host, font, style);
    if (!t.font || !t.format) return;
    Gdiplus::FontFamily family;
    if (t.font->GetFamily(&family) != Gdiplus::Ok) return;
    const INT fontStyle = t.font->GetStyle();
    const UINT16 em = family.GetEmHeight(fontStyle);
    const UINT16 spacing = family.GetLineSpacing(fontStyle);
    if (!em || !spacing) return;
    const Gdiplus::REAL emSize = t.font->GetHeight(&t.graphics) * em / spacing;
    const Gdiplus::RectF layout(static_cast<Gdiplus::REAL>(rc.left), static_cast<Gdiplus::REAL>(rc.top),
                                static_cast<Gdiplus::REAL>(Width(rc)), static_cast<Gdiplus::REAL>(Height(rc)));
    Gdiplus::GraphicsPath path;
    path.AddString(text, length, &family, fontStyle, emSize, layout, t.format.get());
    Gdiplus::SolidBrush brush(ToGdiplusColor(color));
    Gdiplus::Pen pen(ToGdiplusColor(color), 1.0f);
    t.graphics.FillPath(&brush, &path);
    t.graphics.DrawPath(&pen, &path);
}

}  // namespace

// Null text counts as empty and a negative length means null-terminated. Empty text returns at
// once unless it is being measured.
void RenderEngine::RenderText(HDC hDC, IRenderHost* host, RECT& rc, const wchar_t* text, int length, DWORD color,
                              int font, UINT style, CControlUI* control, bool exactMeasure) {
    if (!hDC || !host) return;
    if (!text) text = L"";
    if (length < 0) length = static_cast<int>(std::wcslen(text));
    const bool calc = (style & DT_CALCRECT) != 0;
    if (length == 0 && !calc) return;
    // 1. Outline text.
    if (host->IsUseTextDesigner() && !calc) {
        OutlineText(hDC, host, rc, text, length, color, font, style);
        return;
    }
    // 2. GDI+ for layered windows and, with gdiplustext, for everything but
    //    measuring inside an edit box.
    const bool gdiplus = host->IsLayered() ||
                         (host->IsUseGdiplusText() && (!control || !host->IsEditControl(control) || !calc));
    if (gdiplus)
        GdiplusText(hDC, host, rc, text, length, color, font, style, exactMeasure);
    else
        GdiText(hDC, host, rc, text, length, color, font, style);  // 3. GDI
}

// Deletes the cached GDI+ fonts; pointers returned earlier by the cache are no longer valid
// afterwards.
void RenderEngine::ReleaseCaches() { FontCache().Clear(); }

}  // namespace SkinUI
