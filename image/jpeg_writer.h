#pragma once
// JPEG files from page images with libjpeg-turbo. A page is compressed in strips of whole MCU rows on
// several cores, each strip by itself, and the strips are joined with restart markers into one
// baseline JPEG: a restart resets exactly what a new strip starts from, so the file decodes as if it
// had been compressed in one piece.

#include "image/image.h"

#include <cstdint>
#include <optional>

namespace mscan::jpeg {

struct Tuning {
    std::int64_t stripRows = 0; // rows per strip, rounded up to whole MCU rows; 0 picks 128
    unsigned threads = 0;       // 0: one per core
};

// Colour at 4:2:0 and grey as grey, at `quality` (1-100), with a profile colour space embedded as
// ICC_PROFILE APP2 segments. Nothing when the image cannot be written.
std::optional<Bytes> encode(const Image& image, int quality, const Tuning& tuning = {});

} // namespace mscan::jpeg
