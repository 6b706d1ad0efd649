// The one translation unit that holds the stb_image and nanosvg implementations.
#include "ui/render/uidecoders.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 16384
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

// nanosvg reads colours with sscanf ("#%2x%2x%2x", "rgb(%u, %u, %u)" and the
// like): the system C library's sscanf reads these formats as the C99 one
// does, and the engine then carries no C99 scanner (16 KB).
#define sscanf __ms_sscanf
#define NANOSVG_IMPLEMENTATION
#include <nanosvg.h>
#define NANOSVGRAST_IMPLEMENTATION
#include <nanosvgrast.h>
#undef sscanf

namespace SkinUI {
namespace {

struct SvgImageDeleter {
    void operator()(NSVGimage* p) const { nsvgDelete(p); }
};
struct SvgRasterDeleter {
    void operator()(NSVGrasterizer* p) const { nsvgDeleteRasterizer(p); }
};

std::unique_ptr<NSVGimage, SvgImageDeleter> ParseSvg(const BYTE* data, size_t size) {
    if (!data || size == 0 || size > 0x7fffffff) return nullptr;
    // The parser works in place on a NUL-terminated copy. It reads a "url(#id"
    // without its ')' on past the value's end for up to 63 characters: the
    // copy ends in that many ')' after its NUL, so the reading stops there.
    constexpr size_t kUrlPad = 64;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1 + kUrlPad]);
    if (!text) return nullptr;
    std::memcpy(text.get(), data, size);
    text[size] = 0;
    std::memset(text.get() + size + 1, ')', kUrlPad);
    return std::unique_ptr<NSVGimage, SvgImageDeleter>(nsvgParse(text.get(), "px", 96.0f));
}

// The rasterizer fills a gradient of one stop by reading that stop as if it
// were 256 of them (far past the gradient's memory) and one of no stops by
// reading a stop that is not there. Such a gradient is one colour, or none:
// painted as that here, before the rasterizer sees it.
// A gradient whose transform cannot be inverted (or holds no numbers) gives
// the rasterizer a position that is no number, which it turns into an index
// far outside its colour table: painted in its first colour too.
void PaintFewStopsPlain(NSVGpaint& paint) {
    if ((paint.type != NSVG_PAINT_LINEAR_GRADIENT && paint.type != NSVG_PAINT_RADIAL_GRADIENT) || !paint.gradient)
        return;
    const float* t = paint.gradient->xform;
    bool usable = true;
    for (int i = 0; i < 6; ++i) usable = usable && std::isfinite(t[i]) && std::fabs(t[i]) < 1e6f;
    const double det = static_cast<double>(t[0]) * t[3] - static_cast<double>(t[2]) * t[1];
    usable = usable && std::fabs(det) > 1e-6 && std::isfinite(paint.gradient->fx) && std::isfinite(paint.gradient->fy);
    if (paint.gradient->nstops >= 2 && usable) return;
    NSVGgradient* gradient = paint.gradient;
    const bool none = gradient->nstops < 1;
    const unsigned int color = none ? 0 : gradient->stops[0].color;
    std::free(gradient);  // as nanosvg frees it, the paint no longer owning it
    paint.type = static_cast<char>(none ? NSVG_PAINT_NONE : NSVG_PAINT_COLOR);
    paint.color = color;
}

// The JPEG decoder writes a Huffman table's code lengths into room for 256
// codes plus an end mark without checking that the table's sixteen counts add
// up to no more: a table of more codes writes past it. Every table of every
// DHT segment (in the header and between the scans of a progressive image) is
// checked here before the decoder sees the image; false for a JPEG that has
// one of more than 256 codes.
bool JpegHuffmanTablesFit(const BYTE* data, size_t size) {
    // The decoder takes fill bytes (0xFF) before the start marker too.
    if (size < 4 || data[0] != 0xFF) return true;  // not a JPEG
    size_t at = 1;
    while (at < size && data[at] == 0xFF) ++at;
    if (at >= size || data[at] != 0xD8) return true;  // not a JPEG
    ++at;
    bool scan = false;  // in entropy-coded data
    while (at + 1 < size) {
        if (data[at] != 0xFF) {  // the decoder, too, looks for the next marker byte by byte
            ++at;
            continue;
        }
        const BYTE marker = data[at + 1];
        if (marker == 0xFF) {  // a fill byte
            ++at;
            continue;
        }
        if (scan && (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))) {  // stuffing, restart
            at += 2;
            continue;
        }
        at += 2;
        if (marker == 0xD9) return true;  // end of image
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
        if (at + 2 > size) return true;
        const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        if (length < 2) return true;
        const size_t end = at + length > size ? size : at + length;
        if (marker == 0xC4) {
            // The decoder reads tables while the segment's length says there
            // is more, a table's counts past that end included (past the end
            // of the data it reads zeros).
            for (size_t p = at + 2; p < at + length && p < size;) {
                size_t codes = 0;
                for (size_t i = p + 1; i < p + 17 && i < size; ++i) codes += data[i];
                if (codes > 256) return false;
                p += 17 + codes;
            }
        }
        scan = marker == 0xDA;
        at = end;
    }
    return true;
}

}  // namespace

void DecodedPixelsFree::operator()(BYTE* p) const { stbi_image_free(p); }

bool DecodeRaster(const BYTE* data, size_t size, DecodedPixels& out) {
    out = DecodedPixels{};
    if (!data || size == 0 || size > 0x7fffffff) return false;
    int w = 0, h = 0, channels = 0;
    if (!JpegHuffmanTablesFit(data, size)) return false;  // before the header is read
    // Refuse oversized images before anything is allocated for them.
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels)) return false;
    if (w <= 0 || h <= 0 || static_cast<size_t>(w) * static_cast<size_t>(h) > kMaxImagePixels) return false;
    // The decoder's own buffer is handed on as it is.
    std::unique_ptr<BYTE[], DecodedPixelsFree> pixels(
        stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4));
    if (!pixels || w <= 0 || h <= 0) return false;
    if (static_cast<size_t>(w) * static_cast<size_t>(h) > kMaxImagePixels) return false;
    out.rgba = std::move(pixels);
    out.width = w;
    out.height = h;
    return true;
}

bool SvgIntrinsicSize(const BYTE* data, size_t size, float& width, float& height) {
    auto doc = ParseSvg(data, size);
    if (!doc) return false;
    width = doc->width;
    height = doc->height;
    return true;
}

bool DecodeSvg(const BYTE* data, size_t size, float scale, DecodedPixels& out) {
    out = DecodedPixels{};
    auto doc = ParseSvg(data, size);
    if (!doc || !(scale > 0.0f)) return false;
    // Target size: truncate(truncate(intrinsic) * scale).
    const double iw = std::trunc(static_cast<double>(doc->width));
    const double ih = std::trunc(static_cast<double>(doc->height));
    const double tw = std::trunc(iw * scale);
    const double th = std::trunc(ih * scale);
    if (!(tw >= 1.0 && th >= 1.0) || tw > kMaxImageSide || th > kMaxImageSide) return false;
    const int w = static_cast<int>(tw), h = static_cast<int>(th);
    if (static_cast<size_t>(w) * static_cast<size_t>(h) > kMaxImagePixels) return false;
    std::unique_ptr<NSVGrasterizer, SvgRasterDeleter> raster(nsvgCreateRasterizer());
    if (!raster) return false;
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    out.rgba.reset(static_cast<BYTE*>(STBI_MALLOC(bytes)));  // freed as the raster decoder's pixels are
    if (!out.rgba) return false;
    std::memset(out.rgba.get(), 0, bytes);  // transparent background
    // Coordinates far outside the picture (or not numbers at all) are no
    // skin's: the rasterizer's fixed-point steps would overflow on them.
    const float limit = 1e5f / scale;
    for (NSVGshape* shape = doc->shapes; shape; shape = shape->next) {
        for (NSVGpath* path = shape->paths; path; path = path->next)
            for (int i = 0; i < path->npts * 2; ++i)
                if (!(std::fabs(path->pts[i]) <= limit)) {
                    out = DecodedPixels{};
                    return false;
                }
        if (!(shape->strokeWidth <= limit)) {
            out = DecodedPixels{};
            return false;
        }
        PaintFewStopsPlain(shape->fill);
        PaintFewStopsPlain(shape->stroke);
    }
    nsvgRasterize(raster.get(), doc.get(), 0, 0, scale, out.rgba.get(), w, h, w * 4);
    out.width = w;
    out.height = h;
    return true;
}

}  // namespace SkinUI
