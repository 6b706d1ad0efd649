/*
 * Writes pixels straight into the 32-bit DIB section behind a memory DC. CDibTarget::Open checks
 * that the DC maps logical to device coordinates by a plain offset and holds a 32-bit BI_RGB DIB.
 * It then uses RowOrder to find the memory address of device row 0 and the signed step between
 * rows. Fill asks ForEachVisible for the parts of a rectangle that the DC's clip lets through,
 * each already in device coordinates and inside the bitmap, and writes the pixel into every row of
 * each part. Open must succeed before Fill; after a failed Open, Fill returns false.
 */
#include "ui/render/uisurface.h"

#include <algorithm>
#include <memory>

#include "nqpublic/nqbase/nqhandle.h"

namespace SkinUI {
namespace {

// Intersects `r` with `by` in place and reports whether anything is left. For example, {0,0,10,10}
// cut by {5,-3,20,4} gives {5,0,10,4} and true, while rectangles that only touch give an empty
// result and false.
bool Clip(RECT& r, const RECT& by) {
    r.left = std::max(r.left, by.left);
    r.top = std::max(r.top, by.top);
    r.right = std::min(r.right, by.right);
    r.bottom = std::min(r.bottom, by.bottom);
    return r.left < r.right && r.top < r.bottom;
}

RECT Offset(RECT r, POINT by) {
    ::OffsetRect(&r, by.x, by.y);
    return r;
}

// Whether memory row 0 of a DIB section is its top row. GetObject reports the
// height without the sign that told, so it is read back once per bitmap: two
// marks written into the first and last rows of memory, device pixel (0, 0)
// copied out through GDI, the marks taken back. The last few answers are kept.
enum class Rows { TopDown, BottomUp, Unknown };

Rows RowOrder(HDC hDC, HBITMAP bitmap, BYTE* bits, int width, int height, ptrdiff_t stride) {
    // In a one-row bitmap the first and last rows are the same memory, so the probe could not tell
    // them apart; it counts as top-down.
    if (height == 1) return Rows::TopDown;
    struct Known {
        HBITMAP bitmap;
        BYTE* bits;
        int width, height;
        Rows rows;
    };
    // The slots belong to each thread and are overwritten round-robin through `next`. An Unknown
    // answer is stored like any other, so a probe that failed is not repeated while its slot
    // lasts.
    thread_local Known known[4] = {};
    thread_local unsigned next = 0;
    for (const Known& k : known)
        if (k.bitmap == bitmap && k.bits == bits && k.width == width && k.height == height) return k.rows;

    BITMAPINFO bi = {};
    // A 1x1 top-down 32-bit DIB that receives the copied pixel.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 1, -1, 1, 32, BI_RGB};
    void* probeBits = nullptr;
    nq::unique_hbitmap probe(::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &probeBits, nullptr, 0));
    nq::unique_hdc probeDC(::CreateCompatibleDC(hDC));
    if (!probe || !probeDC || !probeBits) return Rows::Unknown;
    nq::scoped_select selected(probeDC.get(), probe.get());
    // The logical point that lands on device (0, 0), so the BitBlt below reads device pixel (0, 0)
    // whatever offset the DC has.
    POINT origin = {0, 0};
    ::DPtoLP(hDC, &origin, 1);
    ::GdiFlush();
    // The flush above lets any GDI drawing still queued for this bitmap finish before its memory
    // is read and overwritten directly.
    DWORD* first = reinterpret_cast<DWORD*>(bits);
    DWORD* last = reinterpret_cast<DWORD*>(bits + (height - 1) * stride);
    const DWORD savedFirst = *first, savedLast = *last;
    *first = 0xFF345678;
    *last = 0xFF876543;
    const BOOL copied = ::BitBlt(probeDC.get(), 0, 0, 1, 1, hDC, origin.x, origin.y, SRCCOPY);
    ::GdiFlush();
    // The second flush makes the copied pixel visible in the probe's memory. Only the colour bytes
    // are compared; the alpha byte is masked off.
    const DWORD seen = *static_cast<DWORD*>(probeBits) & 0xFFFFFF;
    *first = savedFirst;
    *last = savedLast;
    // If the copy failed or neither mark came back, the order stays Unknown and Open turns the DC
    // down.
    Rows rows = Rows::Unknown;
    if (copied && seen == 0x345678) rows = Rows::TopDown;
    if (copied && seen == 0x876543) rows = Rows::BottomUp;
    known[next++ % 4] = Known{bitmap, bits, width, height, rows};
    return rows;
}

}  // namespace

bool CDibTarget::Open(HDC hDC) {
    // Cleared first, so that any early return leaves the target closed and Fill returning false.
    hDC_ = nullptr;
    if (!hDC || ::GetObjectType(hDC) != OBJ_MEMDC) return false;
    if (::GetMapMode(hDC) != MM_TEXT || ::GetLayout(hDC) != 0) return false;
    // Outside GM_COMPATIBLE, a world transform is accepted only when it is exactly the identity.
    if (::GetGraphicsMode(hDC) != GM_COMPATIBLE) {
        XFORM xf = {};
        if (!::GetWorldTransform(hDC, &xf) || xf.eM11 != 1.0f || xf.eM12 != 0.0f || xf.eM21 != 0.0f ||
            xf.eM22 != 1.0f || xf.eDx != 0.0f || xf.eDy != 0.0f)
            return false;
    }
    HGDIOBJ bitmap = ::GetCurrentObject(hDC, OBJ_BITMAP);
    DIBSECTION ds = {};
    if (!bitmap || ::GetObjectW(bitmap, sizeof(ds), &ds) != sizeof(ds)) return false;  // not a DIB section
    if (!ds.dsBm.bmBits || ds.dsBm.bmBitsPixel != 32 || ds.dsBmih.biCompression != BI_RGB) return false;
    // Each row must hold at least width DWORDs, so Row(y)[x] stays inside the bitmap for every x
    // below width_.
    if (ds.dsBm.bmWidth <= 0 || ds.dsBm.bmHeight <= 0 || ds.dsBm.bmWidthBytes < ds.dsBm.bmWidth * 4) return false;
    POINT origin = {0, 0};
    // The device position of logical (0, 0). With the checks above, device = logical + this offset
    // holds for every point.
    if (!::LPtoDP(hDC, &origin, 1)) return false;
    width_ = ds.dsBm.bmWidth;
    height_ = ds.dsBm.bmHeight;
    BYTE* bits = static_cast<BYTE*>(ds.dsBm.bmBits);
    const ptrdiff_t stride = ds.dsBm.bmWidthBytes;
    const Rows rows = RowOrder(hDC, static_cast<HBITMAP>(bitmap), bits, width_, height_, stride);
    if (rows == Rows::Unknown) return false;
    if (rows == Rows::TopDown) {
        origin_ = bits;
        step_ = stride;
    } else {  // bottom-up: device row 0 is the last row in memory
        // Example: with height 100 and stride 400, origin_ = bits + 39600 and step_ = -400, so
        // Row(1) starts 39200 bytes into the memory.
        origin_ = bits + (height_ - 1) * stride;
        step_ = -stride;
    }
    offset_ = origin;
    hDC_ = hDC;
    return true;
}

template <class Fn>
bool CDibTarget::ForEachVisible(const RECT& rc, Fn fn) {
    // Returns false only when no DC is open or the clip cannot be read. When nothing is visible it
    // returns true and fn is never called.
    if (!hDC_) return false;
    RECT box = {};
    // GetClipBox reports logical coordinates. The box is moved into device space and cut to the
    // bitmap, and the target is then cut to that box.
    const int kind = ::GetClipBox(hDC_, &box);
    if (kind == ERROR) return false;
    if (kind == NULLREGION) return true;
    // Device coordinates, inside the bitmap.
    RECT visible = Offset(box, offset_);
    RECT target = Offset(rc, offset_);
    if (!Clip(visible, RECT{0, 0, width_, height_}) || !Clip(target, visible)) return true;
    // Flushing first lets earlier GDI calls reach the memory before fn writes it, so the pixels
    // end up in call order.
    if (kind == SIMPLEREGION) {
        ::GdiFlush();
        fn(target);
        return true;
    }
    // A clip of several rectangles (a rounded control): walk them.
    nq::unique_hrgn rgn(::CreateRectRgn(0, 0, 0, 0));
    // GetClipRgn yields 1 only when the DC has a clip region, and it copies that region in device
    // coordinates. Any other result sends the caller to its other drawing path.
    if (!rgn || ::GetClipRgn(hDC_, rgn.get()) != 1) return false;
    union {
        RGNDATA data;
        BYTE bytes[sizeof(RGNDATAHEADER) + 32 * sizeof(RECT)];
    } local;
    std::unique_ptr<BYTE[]> heap;
    RGNDATA* data = &local.data;
    // The stack buffer holds up to 32 rectangles. A larger region makes this call return 0; the
    // needed size is then asked for and the data is read into a heap buffer.
    DWORD size = ::GetRegionData(rgn.get(), sizeof(local), data);
    if (size == 0) {
        size = ::GetRegionData(rgn.get(), 0, nullptr);
        if (size == 0) return false;
        heap.reset(new (std::nothrow) BYTE[size]);
        if (!heap) return false;
        data = reinterpret_cast<RGNDATA*>(heap.get());
        if (::GetRegionData(rgn.get(), size, data) == 0) return false;
    }
    ::GdiFlush();
    const RECT* rects = reinterpret_cast<const RECT*>(data->Buffer);
    for (DWORD i = 0; i < data->rdh.nCount; ++i) {
        RECT piece = rects[i];  // device coordinates already
        // Each region rectangle is cut to the target, which already lies inside the bitmap, so fn
        // only ever gets in-bounds device rectangles.
        if (Clip(piece, target)) fn(piece);
    }
    return true;
}

// Writes each row from r.left up to r.right. For bottom-up bitmaps, Row reaches the right memory
// row through the negative step.
bool CDibTarget::Fill(const RECT& rc, DWORD pixel) {
    return ForEachVisible(rc, [&](const RECT& r) {
        for (LONG y = r.top; y < r.bottom; ++y) std::fill(Row(y) + r.left, Row(y) + r.right, pixel);
    });
}

}  // namespace SkinUI
