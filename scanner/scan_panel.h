#pragma once
// The advanced settings panel as the back-end sees it: a window with the scanner's own settings in
// which the user scans page after page. While open it borrows the device's lease from the scan that
// holds it (and hears its reports), hands every band of a page to the back-end, and says when it
// closes, its loan ended. Made by the window layer.

#include "scanner/device/device_types.h"
#include "scanner/device_lease.h"

#include <functional>
#include <memory>
#include <string>

namespace mscan {

class ScannerDevice;
struct BandData;

class ScanPanel {
public:
    struct Handlers {
        std::function<void(const BandData&, ScannerDevice&)> band; // a band scanned in the panel
        // A scan started in the panel has ended, with the scanner's error when it failed; the
        // page it was scanning is complete (a page of unknown height ends only here).
        std::function<void(const OptionalError&)> scanEnded;
        // Anything else the scanner refused or failed in the panel (a setting, a preview).
        std::function<void(const std::string&)> error;
        // The window has closed, its hold on the device has ended and the device is idle: a scan
        // still running in it when the window closed has ended first (its rows came to `band`
        // meanwhile).
        std::function<void()> closed;
    };

    // What the web page asked for, which the panel sets first where the scanner offers it.
    struct Asked {
        int resolution = 0; // dots per inch; 0: the scanner's own
        int pixelType = -1; // 0 black and white, 1 grey, 2 colour; -1: the scanner's own
    };

    virtual ~ScanPanel() = default;
    // Opens the window for the device of `hold`, the scan's turn at the device, and borrows that
    // turn until the window has closed (main thread).
    virtual void open(const DeviceLease::Hold& hold, const Asked& asked, Handlers handlers) = 0;
    // Closes it when open; its close handler then runs, at once or when the device's scan has ended.
    virtual void close() = 0;
};

} // namespace mscan
