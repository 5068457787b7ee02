#pragma once
// A scanner as the scan back-end sees it: a session that is opened and closed, functional units
// of which one is selected, a scan requested and cancelled, and the scanner's own options for the
// advanced settings panel. Every request returns at once; its answer arrives later as a callback
// on the main queue, to the device's one delegate. Call every operation on the main queue.

#include "scanner/device/band_data.h"
#include "scanner/device/device_option.h"
#include "scanner/device/functional_unit.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan {

class ScannerDevice;

// Receives a device's reports, on the main queue. Every entry has an empty default.
class ScannerDeviceDelegate {
public:
    virtual ~ScannerDeviceDelegate() = default;

    // Answer to requestOpenSession. After a successful open the device also reports the selected
    // functional unit (didSelectFunctionalUnit); only then does the session count as ready.
    virtual void deviceDidOpenSession(ScannerDevice&, const OptionalError&) {}
    // Answer to requestCloseSession; also sent when the device closes the session itself.
    virtual void deviceDidCloseSession(ScannerDevice&, const OptionalError&) {}
    // The device is gone (unplugged, switched off, no longer on the network).
    virtual void didRemoveDevice(ScannerDevice&) {}
    // Answer to requestSelectFunctionalUnit and the end of opening a session.
    virtual void didSelectFunctionalUnit(ScannerDevice&, const FunctionalUnit&, const OptionalError&) {}
    // A band of rows of the page being scanned, in order; bands of a preview carry preview = true.
    virtual void didScanToBandData(ScannerDevice&, const BandData&) {}
    // The scan ended: without an error when every page was delivered (a feeder run ends when the
    // feeder is empty after at least one page), with one otherwise; on an empty feeder before the
    // first page the code is DeviceError::Code::noDocuments.
    virtual void didCompleteScan(ScannerDevice&, const OptionalError&) {}
    // The preview ended (its bands came with preview = true).
    virtual void didCompletePreview(ScannerDevice&, const OptionalError&) {}
    // Answer to requestSetOption. When the result asks for a reload, options() already holds the
    // reloaded list.
    virtual void didSetOption(ScannerDevice&, const OptionSetResult&) {}
};

class ScannerDevice {
public:
    virtual ~ScannerDevice() = default;

    // The name shown to the user; none when the device reports none.
    virtual std::optional<std::string> name() const = 0;
    // How the device is reached: a text containing "USB" for USB, "TCP" for the network, none when
    // unknown, otherwise a short description ("virtual").
    virtual std::optional<std::string> transportType() const = 0;

    virtual ScannerDeviceDelegate* delegate() const = 0;
    // The one receiver of reports; may be changed at any time (nullptr drops them).
    virtual void setDelegate(ScannerDeviceDelegate* delegate) = 0;

    virtual bool hasOpenSession() const = 0;
    virtual void requestOpenSession() = 0;
    virtual void requestCloseSession() = 0;

    // The unit types the scanner offers; empty while no session is open.
    virtual std::vector<FunctionalUnitType> availableFunctionalUnitTypes() const = 0;
    // The selected unit; its settings may be changed and apply to the next scan. nullptr while no
    // session is open.
    virtual FunctionalUnit* selectedFunctionalUnit() = 0;
    virtual void requestSelectFunctionalUnit(FunctionalUnitType type) = 0;

    // File-based at first; only memory-based transfer (bands to the delegate) is offered, so a
    // scan requested in another mode completes with DeviceError::Code::invalid.
    virtual TransferMode transferMode() const = 0;
    virtual void setTransferMode(TransferMode mode) = 0;

    // Scans with the selected unit's settings: one page from the glass, every page of a feeder.
    virtual void requestScan() = 0;
    // Ends the running scan or preview; its completion reports DeviceError::Code::cancelled.
    virtual void cancelScan() = 0;

    // The scanner's own options as last read (empty while no session is open).
    virtual const std::vector<DeviceOption>& options() const = 0;
    // Sets one option to `value` (for a button, any value presses it); answered by didSetOption.
    virtual void requestSetOption(const std::string& name, const OptionValue& value) = 0;
    // A quick scan of the whole area at low resolution with the scanner's current options.
    virtual void requestPreviewScan() = 0;
};

// The option by that name, or nullptr.
const DeviceOption* findOption(const std::vector<DeviceOption>& options, std::string_view name);

} // namespace mscan
