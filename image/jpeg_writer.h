#pragma once
// JPEG files from page images with libjpeg-turbo. A page is compressed in strips of whole MCU rows on
// several cores, each strip by itself, and the strips are joined with restart markers into one
// baseline JPEG: a restart resets exactly what a new strip starts from, so the file decodes as if it
// had been compressed in one piece.

#include "image/byte_sink.h"
#include "image/image.h"
#include "image/strips_ahead.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace mscan::jpeg {

struct Tuning {
    std::int64_t stripRows = 0; // rows per strip, rounded up to whole MCU rows; 0 picks 128
    unsigned threads = 0;       // 0: one per core
};

// Colour at 4:2:0 and grey as grey, at `quality` (1-100), with a profile colour space embedded as
// ICC_PROFILE APP2 segments. Nothing when the image cannot be written.
std::optional<Bytes> encode(const Image& image, int quality, const Tuning& tuning = {});
// The same file written to `sink` as it is joined; false when it could not be, with part of it there.
bool encode(const Image& image, int quality, ByteSink& sink, const Tuning& tuning = {});

// The same file made strip by strip as the page comes in (see strips_ahead.h), for a page of
// `width` pixels and `height` rows (as announced) of 8-bit grey or colour. The strips are those
// `encode` cuts for the announced height, so a page that comes whole gives the same bytes. Nothing
// when the page gains nothing from it (one thread, or one strip).
std::unique_ptr<StripsAhead> stripsAhead(std::int64_t width, std::int64_t height, bool gray, int quality,
                                         const Tuning& tuning = {});

} // namespace mscan::jpeg
