#include "image/strips_ahead.h"

#include "image/parallel.h"

#include <algorithm>

namespace mscan {

StripsAhead::StripsAhead(std::int64_t width, bool gray, std::int64_t stripRows, std::size_t count,
                         unsigned threads)
    : width_(width), gray_(gray), stripRows_(stripRows), count_(count), threads_(std::max(threads, 1u)),
      done_(count, 0) {}

std::size_t StripsAhead::readyBelow(std::int64_t rows) const {
    return std::min(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0) / stripRows_), count_);
}

bool StripsAhead::handOut(std::int64_t rows) {
    const std::size_t ready = readyBelow(rows);
    if (ready <= ready_.load(std::memory_order_relaxed)) return false;
    ready_.store(ready, std::memory_order_release); // after the rows that complete them
    return true;
}

void StripsAhead::encodeHandedOut(const Image& rows) {
    // In rounds: every strip waiting is encoded, on as many threads as there are strips (up to the
    // writer's), and then those that came meanwhile. Rows that come faster than one core encodes
    // them leave several strips waiting, which the next round shares out.
    while (!complete_) {
        const std::size_t first = taken_;
        const std::size_t last = ready_.load(std::memory_order_acquire);
        if (first == last) return;
        taken_ = last;
        parallel::forEach(last - first, threads_, [&](std::size_t i) { encode(rows, first + i); });
    }
}

void StripsAhead::encode(const Image& rows, std::size_t strip) {
    if (complete_ || strip >= count_ || rows.width() != width_ || rows.isGray() != gray_ ||
        rows.bitsPerComponent() != 8 || static_cast<std::int64_t>(strip + 1) * stripRows_ > rows.height())
        return;
    done_[strip] = encodeStrip(rows, strip);
}

std::optional<Bytes> StripsAhead::finish(const Image& image) {
    return inMemory([&](ByteSink& sink) { return finish(image, sink); });
}

bool StripsAhead::finish(const Image& image, ByteSink& sink) {
    if (image.width() != width_ || image.isGray() != gray_ || image.bitsPerComponent() != 8)
        return whole(image, sink);
    // The page may have ended before the rows it announced, or gone past them: the strips keep
    // their rows, and their number follows the page's. A strip encoded ahead stands only when the
    // page holds all its rows.
    const auto count = static_cast<std::size_t>((image.height() + stripRows_ - 1) / stripRows_);
    done_.resize(count, 0);
    if (count > 0 && static_cast<std::int64_t>(count) * stripRows_ > image.height()) done_[count - 1] = 0;
    return join(image, count, done_, sink);
}

} // namespace mscan
