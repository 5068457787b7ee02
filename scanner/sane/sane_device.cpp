#include "scanner/sane/sane_device.h"

#include "base/semaphore.h"
#include "core/log.h"
#include "scanner/sane/option_map.h"
#include "scanner/sane/sane_options.h"

#include <cassert>
#include <mutex>

namespace mscan {

namespace {

DeviceError notOpen() {
    return {DeviceError::Code::notOpen, "Скенерът няма отворена сесия"};
}

DeviceError scanning() {
    return {DeviceError::Code::busy, "Скенерът сканира в момента"};
}

// "30 s", "0.25 s".
std::string secondsText(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

void logFault(Log* log, const std::string& name, const SaneSession::Fault& fault) {
    if (!log) return;
    std::string pid = std::to_string(fault.pid);
    switch (fault.kind) {
    case SaneSession::Fault::Kind::timedOut:
        log->add("Скенерът " + name + " не отговори до " + secondsText(fault.limit) + " при " + fault.stage +
                 " - помощната му програма (pid " + pid + ") е спряна.");
        break;
    case SaneSession::Fault::Kind::brokeProtocol:
        log->add("Помощната програма на скенера " + name + " (pid " + pid +
                 ") върна неразбираем отговор при " + fault.stage + " и е спряна.");
        break;
    case SaneSession::Fault::Kind::pageTooLarge:
        log->add("Скенерът " + name + " подаде страница, по-голяма от " + maxPageText() +
                 " - помощната му програма (pid " + pid + ") е спряна.");
        break;
    case SaneSession::Fault::Kind::crashed: {
        std::string how = fault.exitStatus > 128 ? "сигнал " + std::to_string(fault.exitStatus - 128)
                                                 : "код " + std::to_string(fault.exitStatus);
        log->add("Помощната програма на скенера " + name + " (pid " + pid + ") спря неочаквано при " +
                 fault.stage + " (" + how + ").");
        break;
    }
    }
}

// The options a preview changes, set for the preview (the whole area at low resolution) while it
// lives and put back to the user's settings when it ends, as far as the helper still answers.
class PreviewSettings {
public:
    PreviewSettings(SaneSession& handle, int resolution) : handle_(handle) {
        for (const auto& option : {SANE_NAME_PREVIEW, SANE_NAME_SCAN_RESOLUTION, SANE_NAME_SCAN_TL_X,
                                   SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y}) {
            if (auto index = handle_.find(option))
                saved_.emplace_back(option, SaneOptions::valueOf(handle_, *index));
        }
        SaneOptions::setBoolean(handle_, SANE_NAME_PREVIEW, true);
        if (const SANE_Option_Descriptor* d = SaneOptions::active(handle_, SANE_NAME_SCAN_RESOLUTION)) {
            SaneOptions::setNumber(handle_, SANE_NAME_SCAN_RESOLUTION,
                                   SaneMap::nearestAllowed(SaneOptions::constraintOf(*d), resolution));
        }
        toEnd(SANE_NAME_SCAN_TL_X, true);
        toEnd(SANE_NAME_SCAN_TL_Y, true);
        toEnd(SANE_NAME_SCAN_BR_X, false);
        toEnd(SANE_NAME_SCAN_BR_Y, false);
    }
    ~PreviewSettings() {
        for (const auto& [option, value] : saved_) {
            if (handle_.alive() && !std::holds_alternative<std::monostate>(value))
                SaneOptions::set(handle_, option, value);
        }
    }
    PreviewSettings(const PreviewSettings&) = delete;
    PreviewSettings& operator=(const PreviewSettings&) = delete;

private:
    // A range option to its lowest or its highest value.
    void toEnd(const char* option, bool low) {
        if (const SANE_Option_Descriptor* d = SaneOptions::active(handle_, option)) {
            OptionConstraint c = SaneOptions::constraintOf(*d);
            if (auto* r = std::get_if<OptionRange>(&c))
                SaneOptions::setNumber(handle_, option, low ? r->min : r->max);
        }
    }

    SaneSession& handle_;
    std::vector<std::pair<std::string, OptionValue>> saved_;
};

// What the device reported (a jam) stands when its helper had to be ended after it; a scan the loss
// cut short, or that had gone well, ends with the loss.
OptionalError withLoss(const OptionalError& reported, const OptionalError& lost) {
    if (lost && !(reported && reported->description != lost->description)) return lost;
    return reported;
}

} // namespace

struct SaneDevice::Opened {
    OptionalError error;
    State state;
};

struct SaneDevice::Selected {
    OptionalError error;
    OptionalError lost;
    State state;
};

struct SaneDevice::Set {
    OptionSetResult result;
    OptionalError lost;
    State state;
};

struct SaneDevice::Ended {
    OptionalError error;
    OptionalError lost;
    std::optional<State> state;
};

// Every operation runs on the session thread, in the order the main queue asked for them; only
// abort() comes from elsewhere. Each ends with the helper logged and forgotten when it has gone,
// so that the device's next session starts a new one.
class SaneDevice::Worker {
public:
    // How a scan's bands reach the device on the main queue.
    struct Scan {
        FunctionalUnit unit;
        bool preview = false;
        std::shared_ptr<CancelToken> token;
        std::weak_ptr<SaneDevice> device;
        MainQueue* main = nullptr;
    };

    Worker(std::shared_ptr<SaneRuntime> runtime, std::string saneName, const SaneSettings& settings,
           std::string logName, Log* log)
        : runtime_(std::move(runtime)), saneName_(std::move(saneName)), settings_(settings),
          logName_(std::move(logName)), log_(log) {}

    Opened open();
    Selected select(FunctionalUnitType type);
    Set set(const std::string& name, const OptionValue& value);
    Ended scan(const Scan& scan);
    // Closes the session and its helper, logging how the helper ended if it had to be ended.
    void close();
    // Any thread: ends the helper now; the exchange under way fails.
    void abort() {
        std::lock_guard lock(sessionMutex_);
        if (session_) session_->abort();
    }

private:
    // Starts a helper and opens the device in it; the error when either fails.
    OptionalError startHelper();
    // The helper has gone: it is logged and forgotten; the error the device then reports, none
    // while it lives.
    OptionalError endIfGone();
    State readState() const;
    // The scan itself, in the unit's settings or in a preview's.
    OptionalError run(const Scan& scan, const SaneSession::ScanRequest& request);
    SaneSession::ScanRequest requestFor(const Scan& scan);
    // Hands a band to the main queue, counted in the encode budget while it is on its way.
    void handOff(const Scan& scan, BandData&& band) const;

    std::shared_ptr<SaneRuntime> runtime_;
    const std::string saneName_;
    const SaneSettings settings_;
    const std::string logName_;
    Log* const log_;

    std::unique_ptr<SaneSession> session_;
    std::mutex sessionMutex_; // held while `session_` changes, so that abort() meets a live one
    SaneUnits::Sources sources_;
    // The last feeder run of this session found no paper.
    bool feederEmpty_ = false;
};

void SaneDevice::Worker::close() {
    if (!session_) return;
    session_->close();
    if (const auto& fault = session_->fault()) logFault(log_, logName_, *fault);
    {
        std::lock_guard lock(sessionMutex_);
        session_.reset();
    }
    runtime_->sessionEnded();
}

OptionalError SaneDevice::Worker::endIfGone() {
    if (!session_ || session_->alive()) return std::nullopt;
    DeviceError error = session_->goneError();
    close();
    return error;
}

SaneDevice::State SaneDevice::Worker::readState() const {
    // No refresh here: the operations that read their state either changed an option just before
    // (which retakes the helper's picture of the options) or took a fresh picture when they began.
    State state{sources_.types, SaneUnits::describe(*session_, sources_), SaneOptions::readAll(*session_)};
    // Without a paper sensor, a feeder found empty stays empty for the rest of the session, so that
    // the caller's next look at it leads to the glass.
    if (feederEmpty_ && state.unit.feeder && !state.unit.feeder->hasDocumentSensor) {
        state.unit.feeder->documentLoaded = false;
    }
    return state;
}

OptionalError SaneDevice::Worker::startHelper() {
    auto colon = saneName_.find(':');
    if (colon == std::string::npos) return sane::errorFrom(SANE_STATUS_INVAL);
    // Nothing else may probe the scanners while this one opens.
    runtime_->sessionStarting();
    std::string failure;
    auto started = SaneSession::start(settings_.sessionHelper, saneName_.substr(0, colon),
                                      settings_.sessionLimits, failure);
    if (!started) {
        runtime_->sessionEnded();
        return DeviceError{DeviceError::Code::ioError, "Помощната програма на скенера не тръгна: " + failure};
    }
    {
        std::lock_guard lock(sessionMutex_);
        session_ = std::move(started);
    }
    SANE_Status status = session_->open(saneName_.substr(colon + 1), failure);
    if (status == SANE_STATUS_GOOD) {
        feederEmpty_ = false;
        return std::nullopt;
    }
    OptionalError error;
    if (!session_->alive()) {
        error = session_->goneError();
    } else if (!failure.empty()) {
        error = DeviceError{DeviceError::Code::ioError, failure};
    } else {
        error = sane::errorFrom(status);
    }
    close();
    return error;
}

SaneDevice::Opened SaneDevice::Worker::open() {
    Opened opened;
    if (!session_) {
        opened.error = startHelper();
        if (opened.error) return opened;
    }
    // A session kept from before may hold an old picture: values a device changes itself (paper
    // sensors) are read afresh.
    session_->refresh();
    sources_ = SaneUnits::sources(*session_);
    opened.state = readState();
    opened.error = endIfGone();
    return opened;
}

SaneDevice::Selected SaneDevice::Worker::select(FunctionalUnitType type) {
    Selected selected;
    if (!session_) {
        selected.error = notOpen();
        return selected;
    }
    // A unit already selected changes nothing: its paper sensor is read afresh all the same.
    session_->refresh();
    selected.error = SaneUnits::select(*session_, sources_, type);
    selected.state = readState();
    selected.lost = endIfGone();
    if (selected.lost) selected.error = selected.lost;
    return selected;
}

SaneDevice::Set SaneDevice::Worker::set(const std::string& name, const OptionValue& value) {
    Set set;
    if (!session_) {
        set.result.name = name;
        set.result.error = notOpen();
        return set;
    }
    session_->refresh(); // a refused value changes nothing: the state is read afresh
    set.result = SaneOptions::set(*session_, name, value);
    set.state = readState();
    set.lost = endIfGone();
    if (set.lost) set.result.error = set.lost;
    return set;
}

SaneDevice::Ended SaneDevice::Worker::scan(const Scan& scan) {
    Ended ended;
    if (!session_) {
        ended.error = notOpen();
        return ended;
    }
    auto request = requestFor(scan);
    ended.error = run(scan, request);
    if (request.feeder) feederEmpty_ = ended.error && ended.error->code == DeviceError::Code::noDocuments;
    if (session_->alive()) ended.state = readState();
    ended.lost = endIfGone();
    ended.error = withLoss(ended.error, ended.lost);
    return ended;
}

SaneSession::ScanRequest SaneDevice::Worker::requestFor(const Scan& scan) {
    SaneSession::ScanRequest request;
    request.feeder = !scan.preview && scan.unit.isDocumentFeeder();
    request.preview = scan.preview;
    request.bandBytes = settings_.bandBytes;
    request.cancelled = [token = scan.token] { return token->cancelled.load(); };
    if (const auto& budget = settings_.encodeBudget) {
        request.room = [budget](std::chrono::milliseconds wait) { return budget->waitForRoom(wait); };
    }
    // `scan` outlives the request: both end with the operation.
    request.deliver = [this, &scan](BandData&& band) { handOff(scan, std::move(band)); };
    return request;
}

OptionalError SaneDevice::Worker::run(const Scan& scan, const SaneSession::ScanRequest& request) {
    SaneSession& handle = *session_;
    std::optional<PreviewSettings> preview;
    if (scan.preview) {
        preview.emplace(handle, settings_.previewResolution);
    } else {
        SaneUnits::apply(handle, scan.unit);
    }
    return handle.alive() ? handle.scan(request) : handle.goneError();
}

void SaneDevice::Worker::handOff(const Scan& scan, BandData&& band) const {
    // A band on its way to the main thread counts as held until the main thread is done with it (it
    // is in its page then, which counts it, or dropped), so that a main thread that falls behind
    // makes the scanner wait rather than bands pile up in its queue.
    auto onItsWay = std::make_shared<PageHold>(settings_.encodeBudget);
    const auto rows = band.rows();
    onItsWay->growTo(rows ? rows->size() : 0);
    onItsWay->seal();
    scan.main->post([device = scan.device, token = scan.token, band = std::move(band), onItsWay] {
        if (auto self = device.lock()) self->bandArrived(token, band);
    });
}

SaneDevice::SaneDevice(std::shared_ptr<SaneRuntime> runtime, MainQueue& main, sane::DeviceInfo info,
                       const SaneSettings& settings, Log* log)
    : runtime_(std::move(runtime)), main_(main), info_(std::move(info)), settings_(settings), log_(log),
      worker_(std::make_shared<Worker>(runtime_, info_.name, settings_, logName(), log_)) {}

SaneDevice::~SaneDevice() {
    if (scan_) scan_->cancelled = true;
    if (!queue_) return;
    // The session closes in order when it can; a helper that takes longer than the quit allows is
    // ended, so that going never waits on a backend.
    auto done = std::make_shared<Semaphore>(0);
    queue_->post([worker = worker_, done] {
        worker->close();
        done->release();
    });
    if (!done->tryAcquireFor(settings_.sessionLimits.quit)) worker_->abort();
    queue_.reset();
}

std::string SaneDevice::logName() const {
    return name().value_or("?") + " (" + info_.name + ")";
}

SerialQueue& SaneDevice::sessionQueue() {
    if (!queue_) queue_ = std::make_unique<SerialQueue>("sane-session");
    return *queue_;
}

std::optional<std::string> SaneDevice::name() const {
    std::string text = info_.vendor;
    if (!info_.model.empty()) text += (text.empty() ? "" : " ") + info_.model;
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> SaneDevice::transportType() const {
    return SaneMap::transportFor(info_.name, info_.type);
}

void SaneDevice::setDelegate(ScannerDeviceDelegate* delegate) {
    assert(main_.isCurrent());
    delegate_ = delegate;
}

std::vector<FunctionalUnitType> SaneDevice::availableFunctionalUnitTypes() const {
    assert(main_.isCurrent());
    return open_ ? types_ : std::vector<FunctionalUnitType>{};
}

FunctionalUnit* SaneDevice::selectedFunctionalUnit() {
    assert(main_.isCurrent());
    return open_ && unit_ ? &*unit_ : nullptr;
}

template <class Job, class Then>
void SaneDevice::onSession(Job job, Then then) {
    assert(main_.isCurrent());
    std::weak_ptr<SaneDevice> self = weak_from_this();
    MainQueue* main = &main_;
    sessionQueue().post(
        [worker = worker_, job = std::move(job), then = std::move(then), self, main]() mutable {
            auto result = job(*worker);
            main->post([self, then = std::move(then), result = std::move(result)]() mutable {
                if (auto device = self.lock()) then(*device, std::move(result));
            });
        });
}

void SaneDevice::report(std::function<void(ScannerDeviceDelegate&)> call) {
    if (delegate_) call(*delegate_);
}

void SaneDevice::takeState(State state) {
    types_ = std::move(state.types);
    unit_ = std::move(state.unit);
    options_ = std::move(state.options);
}

void SaneDevice::forgetSession() {
    ++session_;
    open_ = false;
    types_.clear();
    unit_.reset();
    options_.clear();
}

void SaneDevice::lost(const DeviceError& error) {
    assert(main_.isCurrent());
    if (!open_) return;
    forgetSession();
    report([&](auto& d) { d.deviceDidCloseSession(*this, error); });
}

void SaneDevice::requestOpenSession() {
    assert(main_.isCurrent());
    if (opening_) return; // the open in progress answers
    if (removed_) {
        main_.post([self = weak_from_this()] {
            DeviceError gone{DeviceError::Code::ioError, "Скенерът вече не е наличен"};
            if (auto device = self.lock())
                device->report([&](auto& d) { d.deviceDidOpenSession(*device, gone); });
        });
        return;
    }
    if (open_) {
        main_.post([self = weak_from_this()] {
            auto device = self.lock();
            if (!device || !device->open_) return;
            device->report([&](auto& d) { d.deviceDidOpenSession(*device, std::nullopt); });
            device->report(
                [&](auto& d) { d.didSelectFunctionalUnit(*device, *device->unit_, std::nullopt); });
        });
        return;
    }
    opening_ = true;
    onSession([](Worker& worker) { return worker.open(); },
              [session = session_](SaneDevice& device, Opened opened) {
                  device.openAnswered(session, std::move(opened));
              });
}

void SaneDevice::openAnswered(std::uint64_t session, Opened opened) {
    // Closed while it opened: the close ends it, and the caller who closed it expects no answer (a
    // later open has its own).
    if (!sameSession(session)) return;
    opening_ = false;
    if (opened.error) {
        report([&](auto& d) { d.deviceDidOpenSession(*this, opened.error); });
        return;
    }
    open_ = true;
    takeState(std::move(opened.state));
    report([&](auto& d) { d.deviceDidOpenSession(*this, std::nullopt); });
    if (!open_) return;
    report([&](auto& d) { d.didSelectFunctionalUnit(*this, *unit_, std::nullopt); });
}

void SaneDevice::requestCloseSession() {
    assert(main_.isCurrent());
    // An open may wait on a backend for a long time; the caller has given up on it, so its
    // helper is ended rather than waited for.
    if (opening_) {
        if (log_)
            log_->add("Сесията със скенера " + logName() +
                      " се затваря, докато се отваря - отварянето се прекъсва.");
        worker_->abort();
    }
    forgetSession();
    opening_ = false;
    if (scan_) scan_->cancelled = true;
    onSession(
        [](Worker& worker) {
            worker.close();
            return true;
        },
        [](SaneDevice& device, bool) {
            device.report([&](auto& d) { d.deviceDidCloseSession(device, std::nullopt); });
        });
}

void SaneDevice::markRemoved() {
    assert(main_.isCurrent());
    if (removed_) return;
    removed_ = true;
    if (open_ || opening_) {
        worker_->abort(); // nothing is left to close in order
        requestCloseSession();
    }
    report([&](auto& d) { d.didRemoveDevice(*this); });
}

bool SaneDevice::refuseWithoutSession(
    std::function<void(ScannerDeviceDelegate&, const DeviceError&)> answer) {
    if (open_) return false;
    main_.post([self = weak_from_this(), answer] {
        if (auto device = self.lock()) device->report([&](auto& d) { answer(d, notOpen()); });
    });
    return true;
}

bool SaneDevice::refuseWhileScanning(std::function<void(ScannerDeviceDelegate&, const DeviceError&)> answer) {
    if (!scan_) return false;
    main_.post([self = weak_from_this(), answer] {
        if (auto device = self.lock()) device->report([&](auto& d) { answer(d, scanning()); });
    });
    return true;
}

void SaneDevice::requestSelectFunctionalUnit(FunctionalUnitType type) {
    assert(main_.isCurrent());
    auto refuse = [this, type](ScannerDeviceDelegate& d, const DeviceError& e) {
        FunctionalUnit unit = unit_.value_or(FunctionalUnit{});
        if (!unit_) unit.type = type;
        d.didSelectFunctionalUnit(*this, unit, e);
    };
    if (refuseWithoutSession(refuse) || refuseWhileScanning(refuse)) return;
    onSession([type](Worker& worker) { return worker.select(type); },
              [session = session_, type](SaneDevice& device, Selected selected) {
                  device.selectAnswered(session, type, std::move(selected));
              });
}

void SaneDevice::selectAnswered(std::uint64_t session, FunctionalUnitType type, Selected selected) {
    if (!current(session)) return;
    if (selected.lost) {
        FunctionalUnit unit = unit_.value_or(FunctionalUnit{});
        if (!unit_) unit.type = type;
        report([&](auto& d) { d.didSelectFunctionalUnit(*this, unit, selected.error); });
        lost(*selected.lost);
        return;
    }
    takeState(std::move(selected.state));
    report([&](auto& d) { d.didSelectFunctionalUnit(*this, *unit_, selected.error); });
}

void SaneDevice::requestSetOption(const std::string& name, const OptionValue& value) {
    assert(main_.isCurrent());
    if (!open_ || scan_) {
        OptionSetResult result;
        result.name = name;
        result.error = open_ ? scanning() : notOpen();
        main_.post([self = weak_from_this(), result] {
            if (auto device = self.lock()) device->report([&](auto& d) { d.didSetOption(*device, result); });
        });
        return;
    }
    onSession(
        [name, value](Worker& worker) { return worker.set(name, value); },
        [session = session_](SaneDevice& device, Set set) { device.setAnswered(session, std::move(set)); });
}

void SaneDevice::setAnswered(std::uint64_t session, Set set) {
    bool isCurrent = current(session);
    if (isCurrent && !set.lost) takeState(std::move(set.state));
    report([&](auto& d) { d.didSetOption(*this, set.result); });
    if (isCurrent && set.lost) lost(*set.lost);
}

void SaneDevice::requestScan() {
    assert(main_.isCurrent());
    auto refuse = [this](ScannerDeviceDelegate& d, const DeviceError& e) { d.didCompleteScan(*this, e); };
    if (refuseWithoutSession(refuse) || refuseWhileScanning(refuse)) return;
    if (transferMode_ != TransferMode::memoryBased) {
        main_.post([self = weak_from_this()] {
            DeviceError error{DeviceError::Code::invalid, "Поддържа се само предаване в паметта"};
            if (auto device = self.lock())
                device->report([&](auto& d) { d.didCompleteScan(*device, error); });
        });
        return;
    }
    startScan(false);
}

void SaneDevice::requestPreviewScan() {
    assert(main_.isCurrent());
    auto refuse = [this](ScannerDeviceDelegate& d, const DeviceError& e) { d.didCompletePreview(*this, e); };
    if (refuseWithoutSession(refuse) || refuseWhileScanning(refuse)) return;
    startScan(true);
}

void SaneDevice::startScan(bool preview) {
    scan_ = std::make_shared<CancelToken>();
    Worker::Scan scan{*unit_, preview, scan_, weak_from_this(), &main_};
    onSession([scan = std::move(scan)](Worker& worker) { return worker.scan(scan); },
              [session = session_, token = scan_, preview](SaneDevice& device, Ended ended) {
                  device.scanEnded(session, token, preview, std::move(ended));
              });
}

// Bands count only while their scan runs: those of a scan that has ended are dropped.
void SaneDevice::bandArrived(const std::shared_ptr<CancelToken>& scan, const BandData& band) {
    if (scan_ != scan) return;
    report([&](auto& d) { d.didScanToBandData(*this, band); });
}

void SaneDevice::scanEnded(std::uint64_t session, const std::shared_ptr<CancelToken>& scan, bool preview,
                           Ended ended) {
    if (scan_ == scan) scan_.reset();
    bool isCurrent = current(session);
    if (ended.state && isCurrent && !ended.lost) takeState(std::move(*ended.state));
    if (preview) {
        report([&](auto& d) { d.didCompletePreview(*this, ended.error); });
    } else {
        report([&](auto& d) { d.didCompleteScan(*this, ended.error); });
    }
    if (isCurrent && ended.lost) lost(*ended.lost);
}

void SaneDevice::cancelScan() {
    assert(main_.isCurrent());
    if (scan_) scan_->cancelled = true;
}

} // namespace mscan
