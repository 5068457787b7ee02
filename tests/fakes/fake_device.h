#pragma once
// A scanner device whose answers a test scripts: its units, the bands of each page, the delay of
// every answer and the errors it reports. Answers arrive on the main queue like a real device's;
// a test waits for them with RunLoop::runUntil. Every request is recorded in `calls`.
//
// It refuses what SaneDevice refuses, with the same codes: a scan, a unit selection or an option
// while a scan runs (busy), any of them without a session (notOpen), and a band whose page passes
// maxPageBytes, which ends the scan (tooLarge) and the session, undelivered. A close while the session
// opens drops the late open answer; a cancel or a close ends the running scan, whose completion
// (cancelled) still comes; an open asked for while a cancelled scan winds down answers after its
// completion, as the real device's one SANE thread orders them.

#include "base/main_queue.h"
#include "scanner/device/scanner_device.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mscan {

class FakeDevice final : public ScannerDevice, public std::enable_shared_from_this<FakeDevice> {
public:
    using ms = std::chrono::milliseconds;

    struct Page {
        std::vector<BandData> bands;
    };

    // What the device does; change it at any time, it is read when a request arrives.
    struct Script {
        std::optional<std::string> name = "Fake Scanner";
        std::optional<std::string> transport = "USB";
        std::vector<FunctionalUnit> units{FunctionalUnit{}}; // the first is selected at open
        std::vector<DeviceOption> options;

        ms openDelay{0};
        OptionalError openError;
        bool openNeverAnswers = false;  // no session-opened report at all (a backend hanging in its open)
        bool unitNeverReported = false; // the session opens, the unit selection is never reported
        ms selectDelay{0};
        std::map<FunctionalUnitType, DeviceError> selectErrors;
        ms closeDelay{0};

        std::map<FunctionalUnitType, std::vector<Page>> pages; // per unit type; a missing type scans nothing
        ms bandDelay{0};                                       // before each band
        ms completeDelay{0};                                   // after the last band
        OptionalError completeError;                           // the scan's outcome
        std::map<FunctionalUnitType, DeviceError>
            completeErrors;              // by the unit scanned; otherwise completeError
        bool scanNeverCompletes = false; // unless cancelled or closed
        ms cancelDelay{0};               // from a cancel or a close to the cancelled scan's completion
        std::vector<Page> previewPages;
        std::map<std::string, OptionSetResult> setResults; // by option name; otherwise the value is taken
    };

    explicit FakeDevice(MainQueue& main);
    FakeDevice(MainQueue& main, Script script);

    Script script;
    std::vector<std::string> calls; // "open", "close", "select 3", "scan", "cancel", "preview", "set mode"
    int scansStarted = 0;
    int bandsSent = 0; // bands handed to the delegate, of every scan

    // The bands of one page: `rows` rows of `bytesPerRow` bytes filled with `fill`, in bands of
    // `rowsPerBand`; the page is announced with `announcedHeight` rows (-1: `rows`; 0: unknown).
    static Page page(std::int64_t width, std::int64_t rows, std::int64_t bytesPerRow, int rowsPerBand,
                     std::uint8_t fill = 0x80, PixelDataType type = PixelDataType::gray,
                     int bitsPerComponent = 8, int components = 1, std::int64_t announcedHeight = -1);
    // The device is gone: an open or opening session is closed (not recorded in `calls`), then the
    // delegate is told, as SaneDevice::markRemoved does (the browser's removal is FakeBrowser::remove).
    void reportRemoved();
    bool scanning() const { return scan_ != 0; }

    std::optional<std::string> name() const override { return script.name; }
    std::optional<std::string> transportType() const override { return script.transport; }
    ScannerDeviceDelegate* delegate() const override { return delegate_; }
    void setDelegate(ScannerDeviceDelegate* delegate) override { delegate_ = delegate; }
    bool hasOpenSession() const override { return open_; }
    void requestOpenSession() override;
    void requestCloseSession() override;
    std::vector<FunctionalUnitType> availableFunctionalUnitTypes() const override;
    FunctionalUnit* selectedFunctionalUnit() override;
    void requestSelectFunctionalUnit(FunctionalUnitType type) override;
    TransferMode transferMode() const override { return transferMode_; }
    void setTransferMode(TransferMode mode) override { transferMode_ = mode; }
    void requestScan() override;
    void cancelScan() override;
    const std::vector<DeviceOption>& options() const override { return script.options; }
    void requestSetOption(const std::string& name, const OptionValue& value) override;
    void requestPreviewScan() override;

private:
    void later(ms delay, std::function<void(FakeDevice&)> task);
    // True when the device refuses the request, as SaneDevice does: without a session (notOpen) or
    // while a scan runs (busy); `refuse` then reports the error on the main queue.
    bool refused(const std::function<void(FakeDevice&, const DeviceError&)>& refuse);
    void close();
    void opened(std::uint64_t session);
    void deliver(std::vector<Page> pages, bool preview, std::optional<DeviceError> outcome = std::nullopt);
    void stopScan();
    void completeScan(std::uint64_t scan, bool preview, const OptionalError& error);
    // The session ended by itself, as SaneDevice's does when its helper is ended.
    void lose(const DeviceError& error);

    MainQueue& main_;
    ScannerDeviceDelegate* delegate_ = nullptr;
    bool open_ = false;
    bool opening_ = false;
    bool removed_ = false;
    std::uint64_t session_ = 0; // counts closes, so that a late open answer is told apart
    std::optional<FunctionalUnit> unit_;
    TransferMode transferMode_ = TransferMode::fileBased;
    std::uint64_t scan_ = 0; // number of the running scan, 0 when none
    bool scanPreview_ = false;
    bool stopping_ = false; // the running scan was cancelled; its completion is on its way
    std::uint64_t lastScan_ = 0;
    std::vector<std::function<void(FakeDevice&)>> afterScan_; // held back until the scan completes
};

} // namespace mscan
