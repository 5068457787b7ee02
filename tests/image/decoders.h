#pragma once
// Independent decoders for the files the encoder writes: libspng for PNG, libjpeg-turbo's decoder for
// JPEG, and a few shared page builders.

#include "image/image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mscan::test {

struct Decoded {
    std::int64_t width = 0, height = 0;
    int channels = 0; // 1 grey, 3 RGB
    int bitDepth = 8; // PNG only: the stored depth
    Bytes pixels;     // rows of width × channels bytes; 1-bit grey is spread to 0 or 255
    std::string icc;  // an embedded ICC profile
};

std::optional<Decoded> decodePng(const Bytes& file);
std::optional<Decoded> decodeJpeg(const Bytes& file);

// The ICC profile carried in ICC_PROFILE APP2 segments of a JPEG, joined.
std::string jpegIcc(const Bytes& file);

// Pixels of a page as an image over a fresh buffer.
Image makeImage(std::int64_t w, std::int64_t h, std::int64_t bpc, std::int64_t bpp, std::int64_t bpr,
                Bytes pixels, ColorSpace cs = ColorSpace::sRGB(), PixelLayout layout = PixelLayout::plain);

// A reproducible noisy colour page of 3 bytes a pixel, the way a scan looks: smooth paper with noise.
Bytes noisyRgb(std::int64_t w, std::int64_t h, unsigned seed = 1);

// An RGB matrix-shaper profile with Adobe RGB (1998) primaries and gamma 2.2, as ICC bytes.
std::string adobeLikeProfile();

} // namespace mscan::test
