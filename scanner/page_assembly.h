#pragma once
// The pages of one scan as its bands come: each page put together from its rows, counted in the
// encode budget from its first band on, its file's strips encoded ahead where the format allows,
// and each complete page handed to the encode queue and from there to the page queue under the
// scan's generation. Main thread only; the encoding runs on the encode queue.

#include "base/byte_budget.h"
#include "image/page_buf.h"
#include "image/strips_ahead.h"
#include "scanner/device/band_data.h"
#include "scanner/page_queue.h"

#include <atomic>
#include <memory>
#include <string>

namespace mscan {

class Log;
class SerialQueue;

// What every scan's pages pass through: the back-end's, and outlived by nothing they post.
struct PageRoad {
    Log& log;
    SerialQueue& encodeQueue;
    PageQueue& pages;
    const std::shared_ptr<ByteBudget>& budget; // may hold none
    const std::atomic<bool>& stopped;          // set: pages still waiting for the encoder are dropped
};

class PageAssembly {
public:
    PageAssembly(const PageRoad& road, std::string format, int pixelType, PageQueue::Generation generation)
        : road_(&road), format_(std::move(format)), pixelType_(pixelType), generation_(generation) {}
    PageAssembly(const PageAssembly&) = delete;
    PageAssembly& operator=(const PageAssembly&) = delete;

    // A band of the page in progress; a band at row 0 after rows of a page begins the next page.
    void band(const BandData& data);
    // The page in progress is complete: it goes to the encoder.
    void completePage();
    // The device has ended the scan: the page in progress is complete, unless its size was what
    // ended it.
    void endPage(const OptionalError& error);
    // The page in progress is dropped (its scan gave way to another).
    void dropPage();
    // The pages begun so far.
    int begun() const { return pageNo_; }

private:
    // Hands the encode queue the strips of the page in progress that its rows now complete.
    void handStripsAhead();

    const PageRoad* road_;
    const std::string format_;
    const int pixelType_;
    const PageQueue::Generation generation_;

    std::unique_ptr<PageBuf> page_; // the page in progress
    PageHold pageHold_;             // its bytes in the encode budget, from its first band on
    // Its file's strips, encoded on the encode queue as their rows come in (none for pages that
    // need the whole page first).
    std::shared_ptr<StripsAhead> stripsAhead_;
    int pageNo_ = 0;
};

} // namespace mscan
