#pragma once
// Finds the scanners of this computer and of its network and reports them as they come and go.
// Reports arrive on the main queue; call every operation there.

#include "scanner/device/scanner_device.h"

#include <memory>
#include <vector>

namespace mscan {

class DeviceBrowser;

class DeviceBrowserDelegate {
public:
    virtual ~DeviceBrowserDelegate() = default;

    // A new device; `moreComing` when further additions of the same pass follow at once.
    virtual void didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>&, bool moreComing) = 0;
    // A device is gone; `moreGoing` when further removals of the same pass follow at once.
    virtual void didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>&, bool moreGoing) = 0;
    // Every device attached to this computer has been reported (network devices may follow).
    virtual void deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) = 0;
};

class DeviceBrowser {
public:
    virtual ~DeviceBrowser() = default;

    virtual void setDelegate(DeviceBrowserDelegate* delegate) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The devices reported and not removed, in order of arrival.
    virtual std::vector<std::shared_ptr<ScannerDevice>> devices() const = 0;
};

} // namespace mscan
