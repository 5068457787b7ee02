#pragma once
// A page's file made strip by strip while the page still comes in: each strip is encoded as soon as
// its rows are there, so that little is left once the last row comes. Strips whose rows come faster
// than one core encodes them are taken by further threads, up to the writer's. Once the page is
// complete, strips not yet begun are left to finish, which encodes them on every core and joins all
// in order, on the thread that encoded the strips ahead. The file is the one the whole page
// gives. The strips and their joining are the writer's (jpeg_writer.h, png_writer.h); which strips
// stand is kept here.

#include "image/byte_sink.h"
#include "image/image.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace mscan {

class StripsAhead {
public:
    virtual ~StripsAhead() = default;
    StripsAhead(const StripsAhead&) = delete;
    StripsAhead& operator=(const StripsAhead&) = delete;

    // How many strips from the first lie wholly below `rows`.
    std::size_t readyBelow(std::int64_t rows) const;
    // Hands out the strips that the page's first `rows` rows complete, once those rows are in place;
    // true when there are any that no call before handed out. On the thread that fills the page.
    bool handOut(std::int64_t rows);
    // Encodes every strip handed out and not yet encoded, from `rows`, an image of the whole page as
    // it fills, and then those handed out meanwhile, until none is left or the page is complete: the
    // strips waiting at once share the writer's threads. Calls must not overlap (the thread that
    // encodes the strips ahead makes them); a strip is encoded by the first that finds it waiting.
    void encodeHandedOut(const Image& rows);
    // The file of the finished page: the strips not encoded ahead, or whose rows the page does not
    // all hold, are encoded now, and all are joined. Nothing when it cannot be written.
    std::optional<Bytes> finish(const Image& image);
    // The same file written to `sink`; false when it could not be.
    bool finish(const Image& image, ByteSink& sink);

    // The page is complete. Any thread.
    void pageComplete() { complete_ = true; }

protected:
    // A page `width` pixels wide, grey or colour, of 8-bit samples, cut into strips of `stripRows`
    // rows, `count` of them in its announced height, encoded ahead on up to `threads` threads.
    StripsAhead(std::int64_t width, bool gray, std::int64_t stripRows, std::size_t count, unsigned threads);

    std::int64_t stripRows() const { return stripRows_; }
    unsigned threads() const { return threads_; }

private:
    // Encodes strip `strip` from `rows`, an image of the page that holds at least that strip's rows;
    // nothing once the page is complete.
    void encode(const Image& rows, std::size_t strip);
    // Encodes strip `strip` of `rows` and keeps it; false when it could not.
    virtual bool encodeStrip(const Image& rows, std::size_t strip) = 0;
    // The file of `image` from its `count` strips, into `sink`: those `done` marks are kept already,
    // the writer encodes the others and joins all.
    virtual bool join(const Image& image, std::size_t count, std::vector<char>& done, ByteSink& sink) = 0;
    // The file of an image that is not the page these strips were cut for.
    virtual bool whole(const Image& image, ByteSink& sink) = 0;

    const std::int64_t width_;
    const bool gray_;
    const std::int64_t stripRows_;
    const std::size_t count_;
    const unsigned threads_;
    std::vector<char> done_; // per strip: encoded ahead
    // Strips handed out, written by the thread that fills the page once their rows are in place.
    std::atomic<std::size_t> ready_{0};
    std::size_t taken_ = 0; // strips encoded ahead or under way, on the thread that encodes them
    std::atomic<bool> complete_{false};
};

} // namespace mscan
