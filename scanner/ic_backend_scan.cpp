// The start of a scan: the request, the device's session and unit, its configuration.
#include "app/core/log.h"
#include "base/main_queue.h"
#include "scanner/ic_backend.h"
#include "scanner/on_main.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

namespace mscan {

struct ICBackend::StartSignal {
    Semaphore signal;
    std::atomic<bool> result{false};
    // Set when the request gave up waiting for the main thread: a job that runs that late must not
    // commit a device to a scan that has already ended (nothing would ever clear `busy` again).
    std::atomic<bool> abandoned{false};
};

namespace {

bool has(const std::vector<FunctionalUnitType>& types, FunctionalUnitType type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::string unitLabel(FunctionalUnitType type) {
    switch (type) {
    case FunctionalUnitType::documentFeeder:
        return "подавач";
    case FunctionalUnitType::flatbed:
        return "стъкло";
    default:
        return "единица " + std::to_string(static_cast<int>(type));
    }
}

// The supported value nearest to `wanted`; of two equally near values the lower.
int nearestResolution(const std::set<int>& supported, int wanted) {
    int best = *supported.begin();
    for (int r : supported) {
        if (std::abs(r - wanted) < std::abs(best - wanted)) best = r;
    }
    return best;
}

} // namespace

std::string ICBackend::scan(const QueryParams& params) {
    auto request = ScanRequest::from(params);
    log_.add(request.logLine());
    gate_.acquire();
    pages_.begin();
    {
        std::lock_guard lock(textMutex_);
        lastStart_ = std::chrono::system_clock::now();
        lastName_.clear();
    }
    auto start = std::make_shared<StartSignal>();
    auto ran = onMain(main_, timings_.scanJobWait, [this, request, start] {
        if (!start->abandoned) mainJob(request, start);
        return true;
    });
    if (!ran) start->abandoned = true;
    if (ran && !start->signal.tryAcquireFor(timings_.startWait)) {
        log_.add("Скенерът не отговори до 60 s при старта.");
    }
    if (!start->result) {
        onMain(main_, timings_.scanJobWait, [this] {
            cancelCurrent();
            started_ = nullptr;
            // Run after this request has already ended (the main thread was late), nothing else
            // would clear `busy`.
            if (!pages_.active()) busy_ = false;
            return true;
        });
        finish("сканирането не тръгна");
    }
    gate_.release();
    return "ok";
}

void ICBackend::mainJob(const ScanRequest& request, const std::shared_ptr<StartSignal>& start) {
    assert(main_.isCurrent());
    if (request.source < 0 || static_cast<std::size_t>(request.source) >= scanners_.size()) {
        log_.add("Няма скенер с номер " + std::to_string(request.source) +
                 " (скенери: " + std::to_string(scanners_.size()) + ").");
        start->signal.release();
        return;
    }
    auto device = scanners_[static_cast<std::size_t>(request.source)];
    {
        std::lock_guard lock(textMutex_);
        lastName_ = device->name().value_or("");
    }
    if (request.format == "pdf" || request.format == "mpdf") {
        log_.add("Формат " + request.format + " не връща страници (раздел 4.4) - скенерът не се пуска.");
        start->signal.release();
        return;
    }
    cur_ = device;
    want_ = {request.resolution, request.pixelType, request.format};
    pageNo_ = 0;
    page_.reset();
    feederGuessed_ = false;
    busy_ = true;
    if (request.showUI && panel_) {
        openUI(device);
        start->result = true;
        start->signal.release();
        return;
    }
    started_ = [start](bool ok) {
        start->result = ok;
        start->signal.release();
    };
    openThen(device, [this, device](const OptionalError& error) { startStep(device, error); });
}

void ICBackend::callStarted(bool ok) {
    if (!started_) return;
    auto started = std::move(started_);
    started_ = nullptr;
    started(ok);
}

void ICBackend::cancelCurrent() {
    assert(main_.isCurrent());
    if (!cur_) return;
    auto device = std::move(cur_);
    device->cancelScan();
    device->requestCloseSession();
}

void ICBackend::selectThen(const Device_& device, FunctionalUnitType type,
                           std::function<void(const OptionalError&)> then) {
    unitWaiters_[device.get()] = std::move(then);
    device->requestSelectFunctionalUnit(type);
}

void ICBackend::startStep(const Device_& device, const OptionalError& error) {
    assert(main_.isCurrent());
    if (error) {
        log_.add("Сесията със скенера не се отвори: " + error->description);
        callStarted(false);
        return;
    }
    auto types = device->availableFunctionalUnitTypes();
    const auto* selected = device->selectedFunctionalUnit();
    if (types.empty()) {
        configureAndScan(device);
    } else if (has(types, FunctionalUnitType::documentFeeder)) {
        bool hasGlass = has(types, FunctionalUnitType::flatbed);
        if (selected && selected->type == FunctionalUnitType::documentFeeder) {
            feederCheck(device, hasGlass, std::nullopt);
        } else {
            selectThen(
                device, FunctionalUnitType::documentFeeder,
                [this, device, hasGlass](const OptionalError& e) { feederCheck(device, hasGlass, e); });
        }
    } else if (has(types, FunctionalUnitType::flatbed)) {
        scanFromGlass(device);
    } else {
        configureAndScan(device);
    }
}

// The feeder when it holds paper or when there is no glass; the glass otherwise.
void ICBackend::feederCheck(const Device_& device, bool hasGlass, const OptionalError& error) {
    assert(main_.isCurrent());
    const auto* unit = device->selectedFunctionalUnit();
    bool isFeeder = unit && unit->isDocumentFeeder();
    bool loaded = isFeeder && unit->feeder->documentLoaded;
    if (!error && (loaded || !hasGlass)) {
        // Without a paper sensor "loaded" is only assumed; should the feeder turn out empty, the
        // glass is scanned instead (didCompleteScan).
        feederGuessed_ = hasGlass && isFeeder && !unit->feeder->hasDocumentSensor;
        configureAndScan(device);
        return;
    }
    scanFromGlass(device);
}

// The glass, selected first when another unit is; a failed selection scans what is selected.
void ICBackend::scanFromGlass(const Device_& device) {
    const auto* selected = device->selectedFunctionalUnit();
    if (selected && selected->type == FunctionalUnitType::flatbed) {
        configureAndScan(device);
    } else {
        selectThen(device, FunctionalUnitType::flatbed,
                   [this, device](const OptionalError&) { configureAndScan(device); });
    }
}

void ICBackend::configureAndScan(const Device_& device) {
    assert(main_.isCurrent());
    auto* unit = device->selectedFunctionalUnit();
    if (unit) {
        if (unit->supportedMeasurementUnits.count(MeasurementUnit::inches))
            unit->measurementUnit = MeasurementUnit::inches;
        if (want_.res > 0) {
            const auto& supported = unit->supportedResolutions;
            unit->resolution = supported.empty() || supported.count(want_.res)
                                   ? want_.res
                                   : nearestResolution(supported, want_.res);
        }
        switch (want_.pt) {
        case 2:
            unit->pixelDataType = PixelDataType::rgb;
            unit->bitDepth = 8;
            break;
        case 1:
            unit->pixelDataType = PixelDataType::gray;
            unit->bitDepth = 8;
            break;
        case 0:
            unit->pixelDataType = PixelDataType::bw;
            unit->bitDepth = unit->supportedBitDepths.count(1) ? 1 : 8;
            break;
        default:
            break;
        }
        if (unit->isDocumentFeeder()) {
            if (unit->feeder->supportedDocumentTypes.count(DocumentType::a4))
                unit->feeder->documentType = DocumentType::a4;
            auto size = unit->documentSize();
            unit->setScanArea({0, 0, size.width, size.height});
        } else {
            auto size = unit->physicalSize();
            unit->setScanArea({0, 0, size.width, size.height});
        }
    }
    device->setTransferMode(TransferMode::memoryBased);
    if (unit) {
        auto area = unit->scanArea();
        log_.add("Скенер " + logName(*device) + ": " + unitLabel(unit->type) + ", " +
                 std::to_string(unit->resolution) + " dpi, тип " +
                 std::to_string(static_cast<int>(unit->pixelDataType)) + ", " +
                 std::to_string(unit->bitDepth) + " бита, област " +
                 std::to_string(static_cast<long long>(std::trunc(area.width))) + "x" +
                 std::to_string(static_cast<long long>(std::trunc(area.height))) + ".");
    }
    device->requestScan();
    callStarted(true);
}

void ICBackend::openUI(const Device_& device) {
    assert(main_.isCurrent());
    log_.add("Доп.настройка: отваря се панелът за " + logName(*device) + ".");
    panelOpen_ = true;
    ScanPanel::Handlers handlers;
    handlers.band = [this](const BandData& data, ScannerDevice& from) { band(data, &from); };
    handlers.closed = [this, device] {
        if (!panelOpen_) return;
        panelOpen_ = false;
        completePage();
        device->setDelegate(this);
        log_.add("Доп.настройка: прозорецът е затворен.");
        finishOnMain("прозорецът за доп.настройка е затворен");
    };
    panel_->open(device, std::move(handlers));
}

void ICBackend::stop() {
    onMain(main_, timings_.stopWait, [this] {
        if (panelOpen_ && panel_) panel_->close();
        cancelCurrent();
        started_ = nullptr;
        browser_->stop();
        return true;
    });
    finish("изход");
}

} // namespace mscan
