// The window's image decoders as the skin image loader calls them: raster
// (PNG, JPEG, BMP, GIF) and SVG at the window's scale steps. The first byte
// picks the decoder and the scale.
#include <cstdint>

#include "fuzzutil.h"
#include "ui/render/uidecoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const float kScales[] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 0.5f, 3.0f, 0.01f};
    SkinUI::DecodedPixels pixels;
    const bool decoded = (data[0] & 1) ? SkinUI::DecodeSvg(data + 1, size - 1, kScales[(data[0] >> 1) & 7], pixels)
                                       : SkinUI::DecodeRaster(data + 1, size - 1, pixels);
    if (decoded) {
        if (!pixels.rgba || pixels.width <= 0 || pixels.height <= 0 || pixels.width > SkinUI::kMaxImageSide ||
            pixels.height > SkinUI::kMaxImageSide ||
            static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height) > SkinUI::kMaxImagePixels)
            qvrfuzz::Broken("a decoded image outside the decoders' bounds");
        // Every pixel readable.
        const size_t bytes = static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height) * 4;
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < bytes; i += 4093) sum = static_cast<uint8_t>(sum + pixels.rgba[i]);
        sum = static_cast<uint8_t>(sum + pixels.rgba[bytes - 1]);
    }
    float w = 0, h = 0;
    SkinUI::SvgIntrinsicSize(data + 1, size - 1, w, h);
    return 0;
}
