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
#include <mutex>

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
    // What the session thread owns: the helper and the device's sources.
    struct Core {
        std::unique_ptr<SaneSession> session;
        std::mutex sessionMutex; // held while `session` changes, so that abort() meets a live one
        SaneUnits::Sources sources;
        // Scans with a number up to this one are cancelled; written on the main queue.
        std::atomic<std::uint64_t> cancelUpTo{0};
        // The last feeder run of this session found no paper.
        bool feederEmpty = false;
        // Any thread: ends the helper now; the exchange under way fails.
        void abort() {
            std::lock_guard lock(sessionMutex);
            if (session) session->abort();
        }
    };
    // A fresh reading of the device's state, taken on the SANE thread.
    struct State {
        std::vector<FunctionalUnitType> types;
        FunctionalUnit unit;
        std::vector<DeviceOption> options;
    };
    static State readState(const Core& core);

    // Runs `job` on the session thread with the core; `then` receives its result on the main
    // queue, unless this device is gone by then.
    template <class Job, class Then>
    void onSession(Job job, Then then);
    SerialQueue& sessionQueue();
    // The device as the log names it: its name and SANE's.
    std::string logName() const;
    // Session thread: closes the session and its helper, logging how the helper ended if it had
    // to be ended.
    static void finishSession(Core& core, SaneRuntime& runtime, const std::string& name, Log* log);
    // Session thread: a helper that has gone is logged and forgotten, so that the device's next
    // session starts a new one; the error the device then reports, none while it lives.
    static OptionalError endIfGone(Core& core, SaneRuntime& runtime, const std::string& name, Log* log);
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
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    std::unique_ptr<SerialQueue> queue_; // the session thread, made with the first session

    // Main queue only.
    ScannerDeviceDelegate* delegate_ = nullptr;
    bool open_ = false;
    bool opening_ = false;
    std::uint64_t session_ = 0; // counts close requests, so that a late open answer can be told apart
    std::vector<FunctionalUnitType> types_;
    std::optional<FunctionalUnit> unit_;
    std::vector<DeviceOption> options_;
    TransferMode transferMode_ = TransferMode::fileBased; // a scan needs memoryBased
    std::uint64_t scans_ = 0;                             // number of the latest scan or preview
    std::uint64_t scanning_ = 0;                          // number of the running one, 0 when none
    bool removed_ = false;
};

} // namespace mscan
