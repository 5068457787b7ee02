#include "scanner/sane/sane_device.h"

#include "base/semaphore.h"
#include "core/log.h"
#include "scanner/sane/option_map.h"
#include "scanner/sane/sane_options.h"

#include <cassert>

namespace mscan {

namespace {

// Options a preview changes and puts back afterwards.
const std::vector<std::string> previewOptions{SANE_NAME_PREVIEW,   SANE_NAME_SCAN_RESOLUTION,
                                              SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y,
                                              SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};

DeviceError notOpen() {
    return {DeviceError::Code::notOpen, "Скенерът няма отворена сесия"};
}

} // namespace

SaneDevice::SaneDevice(std::shared_ptr<SaneRuntime> runtime, MainQueue& main, sane::DeviceInfo info,
                       const SaneSettings& settings, Log* log)
    : runtime_(std::move(runtime)), main_(main), info_(std::move(info)), settings_(settings), log_(log) {}

SaneDevice::~SaneDevice() {
    core_->cancelUpTo.store(UINT64_MAX);
    if (!queue_) return;
    // The session closes in order when it can; a helper that takes longer than the quit allows is
    // ended, so that going never waits on a backend.
    auto done = std::make_shared<Semaphore>(0);
    queue_->post([core = core_, runtime = runtime_, name = logName(), log = log_, done] {
        finishSession(*core, *runtime, name, log);
        done->release();
    });
    if (!done->tryAcquireFor(settings_.sessionLimits.quit)) core_->abort();
    queue_.reset();
}

std::string SaneDevice::logName() const {
    return name().value_or("?") + " (" + info_.name + ")";
}

SerialQueue& SaneDevice::sessionQueue() {
    if (!queue_) queue_ = std::make_unique<SerialQueue>("sane-session");
    return *queue_;
}

namespace {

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

} // namespace

void SaneDevice::finishSession(Core& core, SaneRuntime& runtime, const std::string& name, Log* log) {
    if (!core.session) return;
    core.session->close();
    if (const auto& fault = core.session->fault()) logFault(log, name, *fault);
    {
        std::lock_guard lock(core.sessionMutex);
        core.session.reset();
    }
    runtime.sessionEnded();
}

OptionalError SaneDevice::endIfGone(Core& core, SaneRuntime& runtime, const std::string& name, Log* log) {
    if (!core.session || core.session->alive()) return std::nullopt;
    DeviceError error = core.session->goneError();
    finishSession(core, runtime, name, log);
    return error;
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

SaneDevice::State SaneDevice::readState(const Core& core) {
    // No refresh here: the jobs that read their state either changed an option just before (which
    // retakes the helper's picture of the options) or took a fresh picture when they began.
    State state{core.sources.types, SaneUnits::describe(*core.session, core.sources),
                SaneOptions::readAll(*core.session)};
    // Without a paper sensor, a feeder found empty stays empty for the rest of the session, so that
    // the caller's next look at it leads to the glass.
    if (core.feederEmpty && state.unit.feeder && !state.unit.feeder->hasDocumentSensor) {
        state.unit.feeder->documentLoaded = false;
    }
    return state;
}

template <class Job, class Then>
void SaneDevice::onSession(Job job, Then then) {
    assert(main_.isCurrent());
    std::weak_ptr<SaneDevice> self = weak_from_this();
    MainQueue* main = &main_;
    sessionQueue().post([core = core_, job = std::move(job), then = std::move(then), self, main]() mutable {
        auto result = job(*core);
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

void SaneDevice::lost(const DeviceError& error) {
    assert(main_.isCurrent());
    if (!open_) return;
    ++session_;
    open_ = false;
    types_.clear();
    unit_.reset();
    options_.clear();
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
    struct Opened {
        OptionalError error;
        State state;
    };
    std::shared_ptr<SaneRuntime> runtime = runtime_;
    std::string saneName = info_.name;
    std::uint64_t session = session_;
    onSession(
        [runtime, saneName, settings = settings_, name = logName(), log = log_](Core& core) {
            Opened opened;
            if (!core.session) {
                auto colon = saneName.find(':');
                if (colon == std::string::npos) {
                    opened.error = sane::errorFrom(SANE_STATUS_INVAL);
                    return opened;
                }
                // Nothing else may probe the scanners while this one opens.
                runtime->sessionStarting();
                std::string failure;
                auto started = SaneSession::start(settings.sessionHelper, saneName.substr(0, colon),
                                                  settings.sessionLimits, failure);
                if (!started) {
                    runtime->sessionEnded();
                    opened.error = DeviceError{DeviceError::Code::ioError,
                                               "Помощната програма на скенера не тръгна: " + failure};
                    return opened;
                }
                {
                    std::lock_guard lock(core.sessionMutex);
                    core.session = std::move(started);
                }
                SANE_Status status = core.session->open(saneName.substr(colon + 1), failure);
                if (status != SANE_STATUS_GOOD) {
                    if (!core.session->alive()) {
                        opened.error = core.session->goneError();
                    } else if (!failure.empty()) {
                        opened.error = DeviceError{DeviceError::Code::ioError, failure};
                    } else {
                        opened.error = sane::errorFrom(status);
                    }
                    finishSession(core, *runtime, name, log);
                    return opened;
                }
                core.feederEmpty = false;
            }
            // A session kept from before may hold an old picture: values a device changes itself
            // (paper sensors) are read afresh.
            core.session->refresh();
            core.sources = SaneUnits::sources(*core.session);
            opened.state = readState(core);
            opened.error = endIfGone(core, *runtime, name, log);
            return opened;
        },
        [session](SaneDevice& device, Opened opened) {
            // Closed while it opened: the close ends it, and the caller who closed it expects no
            // answer (a later open has its own).
            if (session != device.session_) return;
            device.opening_ = false;
            if (opened.error) {
                device.report([&](auto& d) { d.deviceDidOpenSession(device, opened.error); });
                return;
            }
            device.open_ = true;
            device.takeState(std::move(opened.state));
            device.report([&](auto& d) { d.deviceDidOpenSession(device, std::nullopt); });
            if (!device.open_) return;
            device.report([&](auto& d) { d.didSelectFunctionalUnit(device, *device.unit_, std::nullopt); });
        });
}

void SaneDevice::requestCloseSession() {
    assert(main_.isCurrent());
    // An open may wait on a backend for a long time; the caller has given up on it, so its
    // helper is ended rather than waited for.
    if (opening_) {
        if (log_)
            log_->add("Сесията със скенера " + logName() +
                      " се затваря, докато се отваря - отварянето се прекъсва.");
        core_->abort();
    }
    ++session_;
    open_ = false;
    opening_ = false;
    types_.clear();
    unit_.reset();
    options_.clear();
    core_->cancelUpTo.store(scans_);
    onSession(
        [runtime = runtime_, name = logName(), log = log_](Core& core) {
            finishSession(core, *runtime, name, log);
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
        core_->abort(); // nothing is left to close in order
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
    if (scanning_ == 0) return false;
    main_.post([self = weak_from_this(), answer] {
        DeviceError busy{DeviceError::Code::busy, "Скенерът сканира в момента"};
        if (auto device = self.lock()) device->report([&](auto& d) { answer(d, busy); });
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
    struct Selected {
        OptionalError error;
        OptionalError lost;
        State state;
    };
    std::uint64_t session = session_;
    onSession(
        [type, runtime = runtime_, name = logName(), log = log_](Core& core) {
            Selected selected;
            if (!core.session) {
                selected.error = notOpen();
                return selected;
            }
            // A unit already selected changes nothing: its paper sensor is read afresh all the same.
            core.session->refresh();
            selected.error = SaneUnits::select(*core.session, core.sources, type);
            selected.state = readState(core);
            selected.lost = endIfGone(core, *runtime, name, log);
            if (selected.lost) selected.error = selected.lost;
            return selected;
        },
        [session, type](SaneDevice& device, Selected selected) {
            if (session != device.session_ || !device.open_) return;
            if (selected.lost) {
                FunctionalUnit unit = device.unit_.value_or(FunctionalUnit{});
                if (!device.unit_) unit.type = type;
                device.report([&](auto& d) { d.didSelectFunctionalUnit(device, unit, selected.error); });
                device.lost(*selected.lost);
                return;
            }
            device.takeState(std::move(selected.state));
            device.report([&](auto& d) { d.didSelectFunctionalUnit(device, *device.unit_, selected.error); });
        });
}

void SaneDevice::requestSetOption(const std::string& name, const OptionValue& value) {
    assert(main_.isCurrent());
    if (!open_ || scanning_ != 0) {
        OptionSetResult result;
        result.name = name;
        result.error = open_ ? DeviceError{DeviceError::Code::busy, "Скенерът сканира в момента"} : notOpen();
        main_.post([self = weak_from_this(), result] {
            if (auto device = self.lock()) device->report([&](auto& d) { d.didSetOption(*device, result); });
        });
        return;
    }
    struct Set {
        OptionSetResult result;
        OptionalError lost;
        State state;
    };
    std::uint64_t session = session_;
    onSession(
        [name, value, runtime = runtime_, device = logName(), log = log_](Core& core) {
            Set set;
            if (!core.session) {
                set.result.name = name;
                set.result.error = notOpen();
                return set;
            }
            core.session->refresh(); // a refused value changes nothing: the state is read afresh
            set.result = SaneOptions::set(*core.session, name, value);
            set.state = readState(core);
            set.lost = endIfGone(core, *runtime, device, log);
            if (set.lost) set.result.error = set.lost;
            return set;
        },
        [session](SaneDevice& device, Set set) {
            bool current = session == device.session_ && device.open_;
            if (current && !set.lost) device.takeState(std::move(set.state));
            device.report([&](auto& d) { d.didSetOption(device, set.result); });
            if (current && set.lost) device.lost(*set.lost);
        });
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
    std::uint64_t id = ++scans_;
    scanning_ = id;
    struct Ended {
        OptionalError error;
        OptionalError lost;
        std::optional<State> state;
    };
    FunctionalUnit unit = *unit_;
    std::weak_ptr<SaneDevice> self = weak_from_this();
    MainQueue* main = &main_;
    SaneSettings settings = settings_;
    onSession(
        [unit, preview, id, self, main, settings, runtime = runtime_, name = logName(),
         log = log_](Core& core) {
            Ended ended;
            if (!core.session) {
                ended.error = notOpen();
                return ended;
            }
            SaneSession& handle = *core.session;
            SaneSession::ScanRequest request;
            request.feeder = !preview && unit.isDocumentFeeder();
            request.preview = preview;
            request.bandBytes = settings.bandBytes;
            request.cancelled = [&core, id] { return core.cancelUpTo.load() >= id; };
            const auto& budget = settings.encodeBudget;
            if (budget) {
                request.room = [budget](std::chrono::milliseconds wait) { return budget->waitForRoom(wait); };
            }
            request.deliver = [self, main, id, budget](BandData&& band) {
                // A band on its way to the main thread counts as held until the main thread is done
                // with it (it is in its page then, which counts it, or dropped), so that a main thread
                // that falls behind makes the scanner wait rather than bands pile up in its queue.
                auto onItsWay = std::make_shared<PageHold>(budget);
                const auto rows = band.rows();
                onItsWay->growTo(rows ? rows->size() : 0);
                onItsWay->seal();
                main->post([self, id, band = std::move(band), onItsWay] {
                    auto device = self.lock();
                    if (!device || device->scanning_ != id) return;
                    device->report([&](auto& d) { d.didScanToBandData(*device, band); });
                });
            };
            std::vector<std::pair<std::string, OptionValue>> saved;
            if (preview) {
                // The whole area at low resolution, then the user's settings back.
                for (const auto& option : previewOptions) {
                    if (auto index = handle.find(option)) {
                        saved.emplace_back(option, SaneOptions::valueOf(handle, *index));
                    }
                }
                SaneOptions::setBoolean(handle, SANE_NAME_PREVIEW, true);
                if (const SANE_Option_Descriptor* d =
                        SaneOptions::active(handle, SANE_NAME_SCAN_RESOLUTION)) {
                    SaneOptions::setNumber(
                        handle, SANE_NAME_SCAN_RESOLUTION,
                        SaneMap::nearestAllowed(SaneOptions::constraintOf(*d), settings.previewResolution));
                }
                auto toEnd = [&](const char* option, bool low) {
                    if (const SANE_Option_Descriptor* d = SaneOptions::active(handle, option)) {
                        OptionConstraint c = SaneOptions::constraintOf(*d);
                        if (auto* r = std::get_if<OptionRange>(&c)) {
                            SaneOptions::setNumber(handle, option, low ? r->min : r->max);
                        }
                    }
                };
                toEnd(SANE_NAME_SCAN_TL_X, true);
                toEnd(SANE_NAME_SCAN_TL_Y, true);
                toEnd(SANE_NAME_SCAN_BR_X, false);
                toEnd(SANE_NAME_SCAN_BR_Y, false);
            } else {
                SaneUnits::apply(handle, unit);
            }
            ended.error = handle.alive() ? handle.scan(request) : handle.goneError();
            for (const auto& [option, value] : saved) {
                if (handle.alive() && !std::holds_alternative<std::monostate>(value))
                    SaneOptions::set(handle, option, value);
            }
            if (request.feeder) {
                core.feederEmpty = ended.error && ended.error->code == DeviceError::Code::noDocuments;
            }
            if (handle.alive()) ended.state = readState(core);
            ended.lost = endIfGone(core, *runtime, name, log);
            // What the device reported (a jam) stands when its helper had to be ended after it;
            // a scan the loss cut short, or that had gone well, ends with the loss.
            if (ended.lost && !(ended.error && ended.error->description != ended.lost->description))
                ended.error = ended.lost;
            return ended;
        },
        [id, preview, session = session_](SaneDevice& device, Ended ended) {
            if (device.scanning_ == id) device.scanning_ = 0;
            bool current = session == device.session_ && device.open_;
            if (ended.state && current && !ended.lost) device.takeState(std::move(*ended.state));
            if (preview) {
                device.report([&](auto& d) { d.didCompletePreview(device, ended.error); });
            } else {
                device.report([&](auto& d) { d.didCompleteScan(device, ended.error); });
            }
            if (current && ended.lost) device.lost(*ended.lost);
        });
}

void SaneDevice::cancelScan() {
    assert(main_.isCurrent());
    if (scanning_ != 0) core_->cancelUpTo.store(scanning_);
}

} // namespace mscan
