#pragma once
// PNG files from page images. The rows are filtered and compressed in strips on several cores; every
// strip becomes one IDAT chunk, and the strips together make one zlib stream, as PNG requires.

#include "image/byte_sink.h"
#include "image/image.h"
#include "image/strips_ahead.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace mscan::png {

struct Tuning {
    std::int64_t stripRows = 0; // rows per strip; 0 picks about 256 KB of pixel data per strip
    unsigned threads = 0;       // 0: one per core
};

// Grey stays grey at its bit depth, colour is written as 8-bit RGB (a filler byte is left out), and a
// profile colour space is embedded as an iCCP chunk. Nothing when the image cannot be written.
std::optional<Bytes> encode(const Image& image, const Tuning& tuning = {});
// The same file written to `sink` as it is made; false when it could not be, with part of it there.
bool encode(const Image& image, ByteSink& sink, const Tuning& tuning = {});

// The same file made strip by strip as the page comes in (see strips_ahead.h), for a page of
// `width` pixels and `height` rows (as announced) of 8-bit grey or colour. A PNG's strips are cut by
// its width alone, so the bytes are the same however the page came. Nothing when the page gains
// nothing from it (one thread, or one strip).
std::unique_ptr<StripsAhead> stripsAhead(std::int64_t width, std::int64_t height, bool gray,
                                         const Tuning& tuning = {});

} // namespace mscan::png
