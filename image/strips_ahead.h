#pragma once
// A page's file made strip by strip while the page still comes in: each strip is encoded as soon as
// its rows are there, on one thread at a time, so that little is left once the last row comes. Once
// the page is complete, strips not yet begun are left to finish, which encodes them on every core and
// joins all in order, on the thread that encoded the strips ahead. The file is the one the whole page
// gives.

#include "image/image.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mscan {

class StripsAhead {
public:
    virtual ~StripsAhead() = default;

    // How many strips from the first lie wholly below `rows`.
    virtual std::size_t readyBelow(std::int64_t rows) const = 0;
    // Encodes strip `strip` from `rows`, an image of the page that holds at least that strip's rows;
    // nothing once the page is complete.
    virtual void encode(const Image& rows, std::size_t strip) = 0;
    // The file of the finished page: the strips not encoded ahead, or whose rows the page does not
    // all hold, are encoded now, and all are joined. Nothing when it cannot be written.
    virtual std::optional<Bytes> finish(const Image& image) = 0;

    // The page is complete. Any thread.
    void pageComplete() { complete_ = true; }

protected:
    bool complete() const { return complete_; }

private:
    std::atomic<bool> complete_{false};
};

} // namespace mscan
