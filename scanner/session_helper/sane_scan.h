#pragma once
// One scan on an open SANE device: every page (and every frame of a three-pass page) from
// sane_start to the end of its data, cut into bands of whole rows as they are read. Runs in the
// session helper, on the thread that owns the device, and blocks it until the scan ends.

#include "scanner/device/band_data.h"
#include "scanner/sane_common/sane_handle.h"
#include "scanner/sane_common/sane_status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace mscan::SaneScan {

struct Request {
    bool feeder = false;                // start again after each page until the feeder is empty
    bool preview = false;               // mark the bands as preview
    std::size_t bandBytes = 256 * 1024; // largest band; a band holds at least one row
    std::function<bool()> cancelled;    // polled before every read
    // Told before every sane_start, which may take long (a lamp warming up, paper drawn in).
    std::function<void()> starting;
    // Where rows are read to: a buffer of at least `bytes`, the same one again until a band has
    // been emitted from it; none when there is no room (the scan then ends with SANE_STATUS_NO_MEM).
    std::function<std::uint8_t*(std::size_t bytes)> buffer;
    // What hands over a band of whole rows: `band` describes them (without dataBuffer) and they lie
    // at the start of the last buffer given, which is the receiver's once they have gone. What it
    // gives is called at most once: at once, or on another thread while a read is under way that
    // has taken longer than `holdLimit`. So it must neither allocate nor wait for the thread that
    // reads, which may be stuck in a backend that died holding the allocator's lock.
    std::function<std::function<void()>(BandData&& band, const std::uint8_t* rows)> band;
    // Rows read wait in their buffer for more, up to `bandBytes`, but not for a read that has
    // taken longer than this: they go out while it is under way (by twice this after it began).
    std::chrono::milliseconds holdLimit{2};
    // The outcome, told before the device is stopped: a backend may hang in sane_cancel after an
    // error, and what the device said must not be lost with it (may be empty).
    std::function<void(const OptionalError& outcome)> ending;
};

// Runs the scan to its end and leaves the device idle (sane_cancel). None when every page was
// delivered: one page, or for a feeder every page until SANE_STATUS_NO_DOCS after at least one.
// An empty feeder before the first page gives DeviceError::Code::noDocuments, a cancel
// DeviceError::Code::cancelled.
OptionalError run(sane::ScanHandle& handle, const Request& request);

} // namespace mscan::SaneScan
