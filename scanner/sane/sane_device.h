#pragma once
// A scanner reached through SANE. The object lives on the main queue and keeps there what the
// delegate may read at once (session state, units, options). Its session runs in a session helper
// process of its own (SaneSession), driven from a session thread of this device's own, so that a
// device that is slow, hangs or crashes holds back nothing else; the answers come back to the
// delegate through the main queue.

#include "base/main_queue.h"
#include "base/serial_queue.h"
#include "scanner/device/scanner_device.h"
#include "scanner/sane/sane_api.h"
#include "scanner/sane/sane_runtime.h"
#include "scanner/sane/sane_session.h"
#include "scanner/sane/sane_settings.h"
#include "scanner/sane/sane_units.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace mscan {

class Log;

class SaneDevice final : public ScannerDevice, public std::enable_shared_from_this<SaneDevice> {
public:
    // `log` (may be null) receives a line whenever a session helper has to be ended.
    SaneDevice(std::shared_ptr<SaneRuntime> runtime, MainQueue& main, sane::DeviceInfo info,
               const SaneSettings& settings, Log* log = nullptr);
    // Ends a running scan and closes an open session, waiting for that at most
    // SessionLimits::quit before the helper is ended by force.
    ~SaneDevice() override;

    // SANE's name for the device ("test:0").
    const std::string& saneName() const { return info_.name; }
    // Called by the browser when the device no longer shows up: closes its session, tells the delegate.
    void markRemoved();

    std::optional<std::string> name() const override;
    std::optional<std::string> transportType() const override;
    ScannerDeviceDelegate* delegate() const override { return delegate_; }
    void setDelegate(ScannerDeviceDelegate* delegate) override;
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
    const std::vector<DeviceOption>& options() const override { return options_; }
    void requestSetOption(const std::string& name, const OptionValue& value) override;
    void requestPreviewScan() override;

private:
    // The session thread's side: the helper, its sources and what its last feeder run found, with
    // one named operation for each request (defined beside the device).
    class Worker;
    // Tells one scan or preview to stop: set on the main queue, looked at on the session thread.
    // The running scan's token also tells its late bands and its completion from a later scan's.
    struct CancelToken {
        std::atomic<bool> cancelled{false};
    };
    // A fresh reading of the device's state, taken on the session thread.
    struct State {
        std::vector<FunctionalUnitType> types;
        FunctionalUnit unit;
        std::vector<DeviceOption> options;
    };
    // What the session thread's operations answer.
    struct Opened;
    struct Selected;
    struct Set;
    struct Ended;

    // Runs `job` on the session thread with the worker; `then` receives its result on the main
    // queue, unless this device is gone by then.
    template <class Job, class Then>
    void onSession(Job job, Then then);
    SerialQueue& sessionQueue();
    // The device as the log names it: its name and SANE's.
    std::string logName() const;

    // --- main queue: the answers of the session thread ---
    // The sequence check: an answer belongs to the session it was asked in, and a close (or a loss)
    // begins a new one, so a late answer of an earlier session changes nothing.
    bool sameSession(std::uint64_t session) const { return session == session_; }
    bool current(std::uint64_t session) const { return sameSession(session) && open_; }
    void openAnswered(std::uint64_t session, Opened opened);
    void selectAnswered(std::uint64_t session, FunctionalUnitType type, Selected selected);
    void setAnswered(std::uint64_t session, Set set);
    void bandArrived(const std::shared_ptr<CancelToken>& scan, const BandData& band);
    void scanEnded(std::uint64_t session, const std::shared_ptr<CancelToken>& scan, bool preview,
                   Ended ended);
    // The session is over for the main queue: nothing of it may be read any more.
    void forgetSession();
    // Main queue: the session ended by itself (its helper gone); the delegate is told.
    void lost(const DeviceError& error);
    void report(std::function<void(ScannerDeviceDelegate&)> call);
    void takeState(State state);
    bool refuseWithoutSession(std::function<void(ScannerDeviceDelegate&, const DeviceError&)> answer);
    bool refuseWhileScanning(std::function<void(ScannerDeviceDelegate&, const DeviceError&)> answer);
    void startScan(bool preview);

    std::shared_ptr<SaneRuntime> runtime_;
    MainQueue& main_;
    sane::DeviceInfo info_;
    SaneSettings settings_;
    Log* log_;
    std::shared_ptr<Worker> worker_;
    std::unique_ptr<SerialQueue> queue_; // the session thread, made with the first session

    // Main queue only.
    ScannerDeviceDelegate* delegate_ = nullptr;
    bool open_ = false;
    bool opening_ = false;
    std::uint64_t session_ = 0; // the session's number: grows with every close and every loss
    std::vector<FunctionalUnitType> types_;
    std::optional<FunctionalUnit> unit_;
    std::vector<DeviceOption> options_;
    TransferMode transferMode_ = TransferMode::fileBased; // a scan needs memoryBased
    std::shared_ptr<CancelToken> scan_;                   // the running scan or preview; none when idle
    bool removed_ = false;
};

} // namespace mscan
