#pragma once
// One scan that a request committed to a scanner: what it asked for, which answer of the device it
// waits for, and the page it is collecting. The back-end holds it while it is the current scan and,
// once replaced, until its device has given the answer it still owes. A device report is credited
// only to the scan that waits for it, so a late report of an earlier scan finds nobody and is dropped.
// Main thread only.

#include "base/byte_budget.h"
#include "image/page_buf.h"
#include "image/strips_ahead.h"
#include "scanner/device/scanner_device.h"
#include "scanner/page_queue.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace mscan {

struct Scan {
    // The device report the scan waits for.
    enum class Awaiting {
        turn,    // its turn: a replaced scan on the same device is still owed a report
        open,    // the session to open (openThen)
        unit,    // the answer to its unit selection (onUnit goes on)
        scan,    // the bands and the completion of its requestScan
        panel,   // the advanced settings panel to close
        nothing, // its start failed; the request ends it
    };
    struct Want {
        int res = 0;
        int pt = -1;
        std::string fmt = "png";
    };

    Scan(std::shared_ptr<ScannerDevice> device, Want want, PageQueue::Generation generation, bool inPanel,
         std::function<void(bool)> started)
        : device(std::move(device)), want(std::move(want)), generation(generation), inPanel(inPanel),
          started_(std::move(started)) {}
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // Tells the request waiting for the start, once: true when the scanner was told to scan (or the
    // scan's end is taken care of elsewhere), false when it did not start and the request ends it.
    void callStarted(bool ok) {
        if (auto started = std::exchange(started_, nullptr)) started(ok);
    }
    // Its request still waits to hear how the start went.
    bool starting() const { return static_cast<bool>(started_); }

    const std::shared_ptr<ScannerDevice> device;
    const Want want;
    const PageQueue::Generation generation; // the request's pages and end in the page queue
    const bool inPanel;                     // scanned in the advanced settings panel

    Awaiting awaiting = Awaiting::turn;
    std::function<void(Scan&, const OptionalError&)> onUnit;
    std::unique_ptr<PageBuf> page; // the page in progress
    PageHold pageHold;             // its bytes in the encode budget, from its first band on
    // Its file's strips, encoded on the encode queue as their rows come in (none for pages that
    // need the whole page first).
    std::shared_ptr<StripsAhead> stripsAhead;
    int pageNo = 0;
    // A feeder scan whose "paper loaded" was a guess (no sensor) on a scanner that also has glass:
    // an empty feeder then means the glass.
    bool feederGuessed = false;

private:
    std::function<void(bool)> started_;
};

} // namespace mscan
