#include "scanner/sane/sane_device.h"

#include "scanner/sane/option_map.h"
#include "scanner/sane/sane_options.h"
#include "scanner/sane/sane_scan.h"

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
                       const SaneSettings& settings)
    : runtime_(std::move(runtime)), main_(main), info_(std::move(info)), settings_(settings) {}

SaneDevice::~SaneDevice() {
    core_->cancelUpTo.store(UINT64_MAX);
    SaneRuntime* runtime = runtime_.get();
    runtime_->post([core = std::move(core_), runtime] {
        if (core->handle) {
            core->handle.close();
            runtime->sessionEnded();
        }
    });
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
    State state{core.sources.types, SaneUnits::describe(core.handle, core.sources),
                SaneOptions::readAll(core.handle)};
    // Without a paper sensor, a feeder found empty stays empty for the rest of the session, so that
    // the caller's next look at it leads to the glass.
    if (core.feederEmpty && state.unit.feeder && !state.unit.feeder->hasDocumentSensor) {
        state.unit.feeder->documentLoaded = false;
    }
    return state;
}

template <class Job, class Then>
void SaneDevice::onSane(Job job, Then then) {
    assert(main_.isCurrent());
    std::weak_ptr<SaneDevice> self = weak_from_this();
    MainQueue* main = &main_;
    runtime_->post([core = core_, job = std::move(job), then = std::move(then), self, main]() mutable {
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
    SaneRuntime* runtime = runtime_.get();
    std::string saneName = info_.name;
    std::uint64_t session = session_;
    onSane(
        [runtime, saneName](Core& core) {
            Opened opened;
            SANE_Status status = SANE_STATUS_GOOD;
            if (!core.handle) {
                if (!runtime->ready()) {
                    opened.error = DeviceError{DeviceError::Code::ioError, "SANE не можа да се стартира"};
                    return opened;
                }
                runtime->sessionStarting();
                core.handle = sane::Handle::open(saneName, status);
                if (!core.handle && status == SANE_STATUS_INVAL) {
                    // The device was listed in the probe helper; a backend that knows only the
                    // devices it has listed in this process calls the name invalid. It lists
                    // here, and the open is tried once more.
                    sane::listOwnDevices(saneName);
                    core.handle = sane::Handle::open(saneName, status);
                }
                if (!core.handle) {
                    runtime->sessionEnded();
                    opened.error = sane::errorFrom(status);
                    return opened;
                }
                core.feederEmpty = false;
            }
            core.sources = SaneUnits::sources(core.handle);
            opened.state = readState(core);
            return opened;
        },
        [session](SaneDevice& device, Opened opened) {
            // Closed while it opened: the close queued behind the open ends it, and the caller
            // who closed it expects no answer (a later open has its own).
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
    ++session_;
    open_ = false;
    opening_ = false;
    types_.clear();
    unit_.reset();
    options_.clear();
    core_->cancelUpTo.store(scans_);
    SaneRuntime* runtime = runtime_.get();
    onSane(
        [runtime](Core& core) {
            if (core.handle) {
                core.handle.close();
                runtime->sessionEnded();
            }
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
    if (open_ || opening_) requestCloseSession();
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
        State state;
    };
    std::uint64_t session = session_;
    onSane(
        [type](Core& core) {
            Selected selected;
            selected.error = SaneUnits::select(core.handle, core.sources, type);
            selected.state = readState(core);
            return selected;
        },
        [session](SaneDevice& device, Selected selected) {
            if (session != device.session_ || !device.open_) return;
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
        State state;
    };
    std::uint64_t session = session_;
    onSane(
        [name, value](Core& core) {
            Set set;
            set.result = SaneOptions::set(core.handle, name, value);
            set.state = readState(core);
            return set;
        },
        [session](SaneDevice& device, Set set) {
            if (session == device.session_ && device.open_) device.takeState(std::move(set.state));
            device.report([&](auto& d) { d.didSetOption(device, set.result); });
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
        std::optional<State> state;
    };
    FunctionalUnit unit = *unit_;
    std::weak_ptr<SaneDevice> self = weak_from_this();
    MainQueue* main = &main_;
    SaneSettings settings = settings_;
    onSane(
        [unit, preview, id, self, main, settings](Core& core) {
            SaneScan::Request request;
            request.feeder = !preview && unit.isDocumentFeeder();
            request.preview = preview;
            request.bandBytes = settings.bandBytes;
            request.cancelled = [&core, id] { return core.cancelUpTo.load() >= id; };
            request.emit = [self, main, id](BandData&& band) {
                main->post([self, id, band = std::move(band)] {
                    auto device = self.lock();
                    if (!device || device->scanning_ != id) return;
                    device->report([&](auto& d) { d.didScanToBandData(*device, band); });
                });
            };
            Ended ended;
            if (!core.handle) {
                ended.error = notOpen();
                return ended;
            }
            std::vector<std::pair<std::string, OptionValue>> saved;
            if (preview) {
                // The whole area at low resolution, then the user's settings back.
                for (const auto& name : previewOptions) {
                    if (auto index = core.handle.find(name)) {
                        saved.emplace_back(name, SaneOptions::valueOf(core.handle, *index));
                    }
                }
                SaneOptions::setBoolean(core.handle, SANE_NAME_PREVIEW, true);
                if (const SANE_Option_Descriptor* d =
                        SaneOptions::active(core.handle, SANE_NAME_SCAN_RESOLUTION)) {
                    SaneOptions::setNumber(
                        core.handle, SANE_NAME_SCAN_RESOLUTION,
                        SaneMap::nearestAllowed(SaneOptions::constraintOf(*d), settings.previewResolution));
                }
                auto toEnd = [&](const char* name, bool low) {
                    if (const SANE_Option_Descriptor* d = SaneOptions::active(core.handle, name)) {
                        OptionConstraint c = SaneOptions::constraintOf(*d);
                        if (auto* r = std::get_if<OptionRange>(&c)) {
                            SaneOptions::setNumber(core.handle, name, low ? r->min : r->max);
                        }
                    }
                };
                toEnd(SANE_NAME_SCAN_TL_X, true);
                toEnd(SANE_NAME_SCAN_TL_Y, true);
                toEnd(SANE_NAME_SCAN_BR_X, false);
                toEnd(SANE_NAME_SCAN_BR_Y, false);
            } else {
                SaneUnits::apply(core.handle, unit);
            }
            ended.error = SaneScan::run(core.handle, request);
            for (const auto& [name, value] : saved) {
                if (!std::holds_alternative<std::monostate>(value))
                    SaneOptions::set(core.handle, name, value);
            }
            if (request.feeder) {
                core.feederEmpty = ended.error && ended.error->code == DeviceError::Code::noDocuments;
            }
            ended.state = readState(core);
            return ended;
        },
        [id, preview, session = session_](SaneDevice& device, Ended ended) {
            if (device.scanning_ == id) device.scanning_ = 0;
            if (ended.state && session == device.session_ && device.open_)
                device.takeState(std::move(*ended.state));
            if (preview) {
                device.report([&](auto& d) { d.didCompletePreview(device, ended.error); });
            } else {
                device.report([&](auto& d) { d.didCompleteScan(device, ended.error); });
            }
        });
}

void SaneDevice::cancelScan() {
    assert(main_.isCurrent());
    if (scanning_ != 0) core_->cancelUpTo.store(scanning_);
}

} // namespace mscan
