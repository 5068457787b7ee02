#pragma once
// One scan on an open SANE device: every page (and every frame of a three-pass page) from
// sane_start to the end of its data, cut into bands of whole rows as they are read. Runs on the
// SANE thread and blocks it until the scan ends.

#include "scanner/device/band_data.h"
#include "scanner/sane/sane_api.h"

#include <cstddef>
#include <functional>

namespace mscan::SaneScan {

struct Request {
    bool feeder = false;                // start again after each page until the feeder is empty
    bool preview = false;               // mark the bands as preview
    std::size_t bandBytes = 256 * 1024; // largest band; a band holds at least one row
    std::function<bool()> cancelled;    // polled before every read
    std::function<void(BandData&&)> emit;
};

// Runs the scan to its end and leaves the device idle (sane_cancel). None when every page was
// delivered: one page, or for a feeder every page until SANE_STATUS_NO_DOCS after at least one.
// An empty feeder before the first page gives DeviceError::Code::noDocuments, a cancel
// DeviceError::Code::cancelled.
OptionalError run(sane::Handle& handle, const Request& request);

} // namespace mscan::SaneScan
