// The start of a scan: the request, the scan it replaces, the device's session and unit, its
// configuration.
#include "base/main_queue.h"
#include "core/log.h"
#include "scanner/ic_backend.h"
#include "scanner/on_main.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <future>

namespace mscan {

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
    comeToGate();
    jobs_.gate().acquire();
    auto generation = pages_.begin();
    {
        std::lock_guard lock(textMutex_);
        lastStart_ = std::chrono::system_clock::now();
        lastName_.clear();
    }
    auto start = std::make_shared<ScanStart>(generation);
    {
        std::lock_guard lock(startsMutex_);
        --startsWaiting_;
        starting_ = start;
        if (startsWaiting_ > 0) giveWay(start); // a newer request came while this one waited
    }
    auto ran = onMain(main_, timings_.scanJobWait, [this, request, generation, start] {
        if (start->claim()) mainJob(request, generation, start);
        return true;
    });
    bool began = ran || !start->abandon(); // a job that began as the wait ran out settles as usual
    std::optional<bool> started;
    if (began) {
        started = start->result(timings_.startWait);
        if (!started) log_.add("Скенерът не отговори до 60 s при старта.");
        // One that settles just after the wait still counts.
        if (!started) started = start->result(std::chrono::milliseconds(0));
    }
    if (!started.value_or(false)) {
        onMain(main_, timings_.scanJobWait, [this, generation] {
            // This request's own scan only: it is still the current one unless it never began.
            if (jobs_.current() && jobs_.current()->generation == generation) dropCurrent();
            return true;
        });
        // A start that gave way ends as a replaced scan does: the newer request's pages take the
        // place of its own, and no "/next" in between hears that the scan has ended.
        if (!start->givenWay()) finish(generation, "сканирането не тръгна");
    }
    {
        std::lock_guard lock(startsMutex_);
        starting_.reset();
    }
    jobs_.gate().release();
    return "ok";
}

void ICBackend::comeToGate() {
    std::lock_guard lock(startsMutex_);
    ++startsWaiting_;
    if (starting_) giveWay(starting_);
}

void ICBackend::giveWay(const std::shared_ptr<ScanStart>& start) {
    // The flag covers a job still on its way to the main thread; the hop, one that has committed.
    if (!start->giveWay()) return;
    main_.post([this, generation = start->generation] { abandonStart(generation); });
}

// As a newer request replaces a running scan: its session is closed at once, and a helper still
// opening it is ended. The request that waits for the start hears that it did not start.
void ICBackend::abandonStart(PageQueue::Generation generation) {
    assert(main_.isCurrent());
    auto scan = jobs_.current();
    if (!scan || scan->generation != generation || !scan->starting()) return;
    replace(jobs_.takeCurrent(), nullptr);
    scan->callStarted(false);
}

// The request replaces the scan before it, whatever that one is doing: "/next" already hands out
// this request's pages only.
void ICBackend::mainJob(const ScanRequest& request, PageQueue::Generation generation,
                        const std::shared_ptr<ScanStart>& start) {
    assert(main_.isCurrent());
    if (jobs_.stopped() || start->givenWay()) {
        // The back-end stopped, or a newer request came, while this request waited for the main
        // thread: nothing starts.
        start->settle(false);
        return;
    }
    auto previous = jobs_.takeCurrent();
    if (request.source < 0 || static_cast<std::size_t>(request.source) >= scanners_.size()) {
        log_.add("Няма скенер с номер " + std::to_string(request.source) +
                 " (скенери: " + std::to_string(scanners_.size()) + ").");
        replace(std::move(previous), nullptr);
        start->settle(false);
        return;
    }
    auto device = scanners_[static_cast<std::size_t>(request.source)];
    {
        std::lock_guard lock(textMutex_);
        lastName_ = device->name().value_or("");
    }
    if (request.format == "pdf" || request.format == "mpdf") {
        log_.add("Формат " + request.format + " не връща страници (раздел 4.4) - скенерът не се пуска.");
        replace(std::move(previous), nullptr);
        start->settle(false);
        return;
    }
    auto scan = std::make_shared<ScanJob>(
        device, ScanJob::Want{request.resolution, request.pixelType, request.format}, generation,
        request.showUI && panel_, road_, static_cast<ScanJob::Reports&>(*this),
        [start](bool ok) { start->settle(ok); });
    jobs_.commit(scan);
    takeTurn(scan, std::move(previous));
}

// The scan waits in its device's line behind a replaced scan that is still owed a report there; a
// replaced scan that is owed nothing leaves the line as it gives way.
void ICBackend::takeTurn(const std::shared_ptr<ScanJob>& scan, std::shared_ptr<ScanJob> previous) {
    // A scan begins only on a device in the list, and the list and the leases change together.
    auto lease = leases_.find(scan->device.get());
    assert(lease != leases_.end());
    std::weak_ptr<ScanJob> weak = scan;
    bool now = scan->take(*lease->second, [this, weak] {
        // A scan that was itself replaced while it waited begins nothing.
        if (auto scan = weak.lock(); scan && jobs_.isCurrent(*scan)) begin(scan);
    });
    replace(std::move(previous), scan.get());
    if (now) begin(scan);
}

// `previous` gives way to the scan of a newer request (`next`; nullptr when that request scans
// nothing); its page in progress is dropped. On the same device the session stays, and whatever the
// device still owes `previous` is awaited first (a running scan is cancelled, since the device
// refuses a scan while one runs). Any other device is cancelled and closed.
void ICBackend::replace(std::shared_ptr<ScanJob> previous, const ScanJob* next) {
    if (!previous) return;
    log_.add("Нова заявка прекъсва сканирането на " + logName(*previous->device) + ".");
    previous->pages.dropPage();
    auto device = previous->device;
    auto owed = previous->on(ScanJob::Event::replaced);
    bool sameDevice = next && next->device == device;
    if (sameDevice && owed != ScanJob::Owed::nothing) jobs_.keep(previous);
    if (owed == ScanJob::Owed::panelClosing) panel_->close(); // its close handler gives the device back
    if (sameDevice) {
        if (owed == ScanJob::Owed::completion) device->cancelScan();
        return;
    }
    device->cancelScan();
    closeSession(device);
}

void ICBackend::begin(std::shared_ptr<ScanJob> scan) {
    assert(main_.isCurrent());
    if (scan->inPanel) {
        openUI(scan);
        scan->callStarted(true);
        return;
    }
    scan->on(ScanJob::Event::open);
    std::weak_ptr<ScanJob> weak = scan;
    openThen(scan->device, [this, weak](const OptionalError& error) {
        auto scan = weak.lock();
        if (scan && arrived(*scan)) startStep(*scan, error);
    });
}

// The report `scan` waited for has come. True when it is the current scan, which goes on; a replaced
// scan is done with its device, and the scan that replaced it may begin. Nothing of a replaced scan
// is touched after it has gone.
bool ICBackend::arrived(ScanJob& scan) {
    scan.on(ScanJob::Event::answered);
    if (jobs_.isCurrent(scan)) return true;
    jobs_.letGo(scan);
    return false;
}

void ICBackend::dropCurrent() {
    auto scan = jobs_.takeCurrent();
    if (!scan) return;
    scan->device->cancelScan();
    closeSession(scan->device);
}

void ICBackend::selectThen(ScanJob& scan, FunctionalUnitType type,
                           std::function<void(ScanJob&, const OptionalError&)> then) {
    scan.on(ScanJob::Event::selectUnit);
    scan.onUnit = std::move(then);
    scan.device->requestSelectFunctionalUnit(type);
}

void ICBackend::startStep(ScanJob& scan, const OptionalError& error) {
    assert(main_.isCurrent());
    if (error) {
        log_.add("Сесията със скенера не се отвори: " + error->description);
        scan.callStarted(false);
        return;
    }
    auto& device = *scan.device;
    auto types = device.availableFunctionalUnitTypes();
    const auto* selected = device.selectedFunctionalUnit();
    if (types.empty()) {
        configureAndScan(scan);
    } else if (has(types, FunctionalUnitType::documentFeeder)) {
        bool hasGlass = has(types, FunctionalUnitType::flatbed);
        if (selected && selected->type == FunctionalUnitType::documentFeeder) {
            feederCheck(scan, hasGlass, std::nullopt);
        } else {
            selectThen(scan, FunctionalUnitType::documentFeeder,
                       [this, hasGlass](ScanJob& s, const OptionalError& e) { feederCheck(s, hasGlass, e); });
        }
    } else if (has(types, FunctionalUnitType::flatbed)) {
        scanFromGlass(scan);
    } else {
        configureAndScan(scan);
    }
}

// The feeder when it holds paper or when there is no glass; the glass otherwise.
void ICBackend::feederCheck(ScanJob& scan, bool hasGlass, const OptionalError& error) {
    assert(main_.isCurrent());
    const auto* unit = scan.device->selectedFunctionalUnit();
    bool isFeeder = unit && unit->isDocumentFeeder();
    bool loaded = isFeeder && unit->feeder->documentLoaded;
    if (!error && (loaded || !hasGlass)) {
        // Without a paper sensor "loaded" is only assumed; should the feeder turn out empty, the
        // glass is scanned instead (didCompleteScan).
        scan.feederGuessed = hasGlass && isFeeder && !unit->feeder->hasDocumentSensor;
        configureAndScan(scan);
        return;
    }
    scanFromGlass(scan);
}

// The glass, selected first when another unit is; a failed selection scans what is selected.
void ICBackend::scanFromGlass(ScanJob& scan) {
    const auto* selected = scan.device->selectedFunctionalUnit();
    if (selected && selected->type == FunctionalUnitType::flatbed) {
        configureAndScan(scan);
    } else {
        selectThen(scan, FunctionalUnitType::flatbed,
                   [this](ScanJob& s, const OptionalError&) { configureAndScan(s); });
    }
}

void ICBackend::configureAndScan(ScanJob& scan) {
    assert(main_.isCurrent());
    auto& device = *scan.device;
    const auto& want = scan.want;
    auto* unit = device.selectedFunctionalUnit();
    if (unit) {
        if (unit->supportedMeasurementUnits.count(MeasurementUnit::inches))
            unit->measurementUnit = MeasurementUnit::inches;
        if (want.res > 0) {
            const auto& supported = unit->supportedResolutions;
            unit->resolution = supported.empty() || supported.count(want.res)
                                   ? want.res
                                   : nearestResolution(supported, want.res);
        }
        switch (want.pt) {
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
    device.setTransferMode(TransferMode::memoryBased);
    if (unit) {
        auto area = unit->scanArea();
        log_.add("Скенер " + logName(device) + ": " + unitLabel(unit->type) + ", " +
                 std::to_string(unit->resolution) + " dpi, тип " +
                 std::to_string(static_cast<int>(unit->pixelDataType)) + ", " +
                 std::to_string(unit->bitDepth) + " бита, област " +
                 std::to_string(static_cast<long long>(std::trunc(area.width))) + "x" +
                 std::to_string(static_cast<long long>(std::trunc(area.height))) + ".");
    }
    scan.on(ScanJob::Event::scan);
    device.requestScan();
    scan.callStarted(true);
}

void ICBackend::openUI(const std::shared_ptr<ScanJob>& scan) {
    assert(main_.isCurrent());
    auto device = scan->device;
    log_.add("Доп.настройка: отваря се панелът за " + logName(*device) + ".");
    scan->on(ScanJob::Event::openPanel);
    std::weak_ptr<ScanJob> weak = scan;
    ScanPanel::Handlers handlers;
    handlers.band = [this, weak](const BandData& data, ScannerDevice& from) {
        auto scan = weak.lock();
        if (scan && jobs_.isCurrent(*scan) && &from == scan->device.get()) scan->pages.band(data);
    };
    // A scan in the panel ends its page, whether or not the scanner says how high it is.
    handlers.scanEnded = [this, weak](const OptionalError& error) {
        if (error) log_.add("Доп.настройка: грешка от скенера: " + error->description);
        auto scan = weak.lock();
        if (scan && jobs_.isCurrent(*scan)) scan->pages.endPage(error);
    };
    handlers.error = [this](const std::string& description) {
        log_.add("Доп.настройка: грешка: " + description);
    };
    // The panel's loan has ended: its scan hears the device again, even when it was replaced
    // meanwhile, and keeps it until this has run.
    handlers.closed = [this, weak, open = std::make_shared<bool>(true)] {
        if (!std::exchange(*open, false)) return;
        auto scan = weak.lock();
        if (scan && jobs_.isCurrent(*scan)) scan->pages.completePage();
        log_.add("Доп.настройка: прозорецът е затворен.");
        if (scan && arrived(*scan)) finishOnMain("прозорецът за доп.настройка е затворен");
    };
    panel_->open(scan->hold(), {scan->want.res, scan->want.pt}, std::move(handlers));
}

void ICBackend::stop() {
    onMain(main_, timings_.stopWait, [this] {
        jobs_.stop();
        if (jobs_.inPanel() && panel_) panel_->close();
        if (auto& scan = jobs_.current()) scan->callStarted(true); // its end is the one below
        dropCurrent();
        browser_->stop();
        return true;
    });
    // The page being encoded ends first, so that its line comes before the end's and nothing is
    // added after it; those still waiting are dropped.
    assert(!encodeQueue_.isCurrent());
    jobs_.stopEncoding();
    std::promise<void> ended;
    encodeQueue_.post([this, &ended] {
        finish(pages_.generation(), "изход");
        ended.set_value();
    });
    ended.get_future().wait();
}

} // namespace mscan
