#pragma once
// A page's file made strip by strip while the page still comes in: each strip is encoded as soon as
// its rows are there, on one thread at a time, so that little is left once the last row comes. Once
// the page is complete, strips not yet begun are left to finish, which encodes them on every core and
// joins all in order, on the thread that encoded the strips ahead. The file is the one the whole page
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
    // The strips that the page's first `rows` rows complete and no call before handed out, as the
    // range [first, last), which is handed out now. On the thread that fills the page.
    struct Range {
        std::size_t first = 0, last = 0;
    };
    Range handOut(std::int64_t rows);
    // Encodes strip `strip` from `rows`, an image of the page that holds at least that strip's rows;
    // nothing once the page is complete.
    void encode(const Image& rows, std::size_t strip);
    // The same for each strip of `strips`, in order.
    void encode(const Image& rows, Range strips);
    // The file of the finished page: the strips not encoded ahead, or whose rows the page does not
    // all hold, are encoded now, and all are joined. Nothing when it cannot be written.
    std::optional<Bytes> finish(const Image& image);
    // The same file written to `sink`; false when it could not be.
    bool finish(const Image& image, ByteSink& sink);

    // The page is complete. Any thread.
    void pageComplete() { complete_ = true; }

protected:
    // A page `width` pixels wide, grey or colour, of 8-bit samples, cut into strips of `stripRows`
    // rows, `count` of them in its announced height.
    StripsAhead(std::int64_t width, bool gray, std::int64_t stripRows, std::size_t count);

    std::int64_t stripRows() const { return stripRows_; }

private:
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
    std::vector<char> done_; // per strip: encoded ahead
    std::size_t handedOut_ = 0;
    std::atomic<bool> complete_{false};
};

} // namespace mscan
