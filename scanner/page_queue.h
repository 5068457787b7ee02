#pragma once
// The encoded pages of the current scan, handed out one per "/next" call in page order. A page is
// lent to its caller until the caller says whether its answer was sent: a page sent is released at
// once, one that was not goes back to the head of the queue. A caller that waits holds no thread:
// it is answered when a page comes or the scan ends. Each scan request begins a generation of its
// own, so that a page, an end or a settled loan of an earlier request, still on its way, cannot
// reach the request after it.

#include "server/scan_backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

class Log;

class PageQueue {
public:
    // Counts scan requests from 1; each generation is larger than the ones before it.
    using Generation = std::uint64_t;

    explicit PageQueue(Log& log);
    // Callers still waiting are not answered: end the scan first.
    ~PageQueue();
    PageQueue(const PageQueue&) = delete;
    PageQueue& operator=(const PageQueue&) = delete;

    // A scan request begins: no pages, none lent, active. Callers already waiting wait on for its
    // pages.
    Generation begin();
    // Appends an encoded page of `generation` and hands it to the first waiting caller; false,
    // and nothing appended, once its scan has ended (its count is told) or a later request has
    // begun.
    bool append(Generation generation, std::vector<std::uint8_t> bytes);
    // Whether pages of `generation` are still taken (append would take one).
    bool accepting(Generation generation) const;
    // Ends the scan of `generation` once: the number of pages it produced, or nothing when it had
    // ended already or a later request has begun. `beforeTold` runs with that number under the
    // queue's lock, before any caller can hear of the end, so that whoever hears it finds what it
    // set; it must not call the queue.
    std::optional<std::size_t> end(Generation generation,
                                   const std::function<void(std::size_t)>& beforeTold = {});
    // The latest request's generation (0 before the first).
    Generation generation() const;

    // The next page for `ready`, given at once when one is there and otherwise when one comes;
    // "0" once the scan has ended, every page has been sent and none is lent any more. `ready`
    // runs outside the queue's lock, on the thread that made the answer possible. Any thread.
    std::shared_ptr<ScanBackend::NextWait> awaitNext(ScanBackend::NextReady ready);
    // The same, waiting on this thread; the answer counts as sent.
    std::string next();

    // Where the current scan stands for the web page, for those who show it. `sequence` grows with
    // every report: reports made on different threads may reach a listener out of order.
    struct Progress {
        std::uint64_t sequence = 0;
        bool active = false;    // a scan request is under way
        std::size_t handed = 0; // its pages whose answers were sent
    };
    using ProgressReport = std::function<void(const Progress&)>;
    // `report` hears each begin, each page whose answer was sent and each end, on the thread that
    // made it and outside the queue's lock. Set it before the first scan.
    void onProgress(ProgressReport report);

    // The pages the current scan has produced.
    std::size_t count() const;
    bool active() const;
    // Callers waiting for an answer.
    std::size_t waiting() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace mscan
