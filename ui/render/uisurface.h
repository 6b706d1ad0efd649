// Direct pixel access to the 32-bit DIB section selected into a memory DC.
// Filling a rectangle by writing its pixels costs about a microsecond where
// a GDI+ call costs hundreds; the renderer uses it wherever the written
// pixels are exactly the ones GDI+ would write.
#pragma once

#include <windows.h>

namespace SkinUI {

class CDibTarget {
public:
    // True when `hDC` is a memory DC that maps logical to device coordinates
    // by an offset only (MM_TEXT, no world transform, left-to-right layout)
    // and has a 32 bits-per-pixel BI_RGB DIB section selected. Otherwise the
    // caller draws through GDI or GDI+.
    bool Open(HDC hDC);

    // Sets every pixel of `rc` (logical coordinates) that the DC's clip lets
    // through to `pixel` (0xAARRGGBB as stored). False, with nothing written,
    // when the clip could not be read; the caller then draws another way.
    bool Fill(const RECT& rc, DWORD pixel);

private:
    template <class Fn>
    bool ForEachVisible(const RECT& rc, Fn fn);
    DWORD* Row(int y) const { return reinterpret_cast<DWORD*>(origin_ + static_cast<ptrdiff_t>(y) * step_); }

    HDC hDC_ = nullptr;
    BYTE* origin_ = nullptr;  // first byte of device row 0
    ptrdiff_t step_ = 0;      // bytes from device row y to row y + 1 (negative for bottom-up DIBs)
    int width_ = 0, height_ = 0;
    POINT offset_ = {};  // device = logical + offset
};

}  // namespace SkinUI
