#pragma once
// JPEG files from page images with libjpeg-turbo. A page is compressed in strips of whole MCU rows on
// several cores, each strip by itself, and the strips are joined with restart markers into one
// baseline JPEG: a restart resets exactly what a new strip starts from, so the file decodes as if it
// had been compressed in one piece.

#include "image/image.h"

#include <atomic>
#include <cstddef>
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

// The same file, its strips encoded while the page is still coming in, each as soon as its rows are
// there, so that little is left once the last row comes. The strips are those `encode` cuts for the
// announced height, so a page that comes whole gives the same bytes. Strips are encoded on one thread
// at a time, and finish on that thread too, after them.
class StripsAhead {
public:
    // For a page of `width` pixels and `height` rows (as announced) of 8-bit grey or colour; nothing
    // when the page gains nothing from it (one thread, or one strip).
    static std::unique_ptr<StripsAhead> make(std::int64_t width, std::int64_t height, bool gray, int quality,
                                             const Tuning& tuning = {});
    ~StripsAhead();
    StripsAhead(const StripsAhead&) = delete;
    StripsAhead& operator=(const StripsAhead&) = delete;

    // How many strips from the first lie wholly below `rows`.
    std::size_t readyBelow(std::int64_t rows) const;
    // Encodes strip `strip` from `rows`, an image of the page that holds at least that strip's rows;
    // nothing once the page is complete (then finish encodes what is left on every core).
    void encode(const Image& rows, std::size_t strip);
    // The page is complete: strips not yet encoded are left to finish. Any thread.
    void pageComplete() { complete_ = true; }
    // The file of the finished page: the strips not encoded ahead (or whose rows the page does not
    // all hold) are encoded now on every core, and all are joined. Nothing when it cannot be written.
    std::optional<Bytes> finish(const Image& image);

private:
    struct State;
    StripsAhead(std::int64_t width, bool gray, int quality, unsigned threads, std::unique_ptr<State> state);

    const std::int64_t width_;
    const bool gray_;
    const int quality_;
    const unsigned threads_;
    std::unique_ptr<State> state_;
    std::atomic<bool> complete_{false};
};

} // namespace mscan::jpeg
