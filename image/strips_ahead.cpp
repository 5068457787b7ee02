#include "image/strips_ahead.h"

#include <algorithm>

namespace mscan {

StripsAhead::StripsAhead(std::int64_t width, bool gray, std::int64_t stripRows, std::size_t count)
    : width_(width), gray_(gray), stripRows_(stripRows), count_(count), done_(count, 0) {}

std::size_t StripsAhead::readyBelow(std::int64_t rows) const {
    return std::min(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0) / stripRows_), count_);
}

StripsAhead::Range StripsAhead::handOut(std::int64_t rows) {
    const Range strips{handedOut_, std::max(handedOut_, readyBelow(rows))};
    handedOut_ = strips.last;
    return strips;
}

void StripsAhead::encode(const Image& rows, Range strips) {
    for (std::size_t i = strips.first; i < strips.last; ++i)
        encode(rows, i);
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
