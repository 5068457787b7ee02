// Discovery, the scanner list, resolutions and "/devicelist".
#include "base/main_queue.h"
#include "base/text.h"
#include "core/log.h"
#include "scanner/default_scanner.h"
#include "scanner/ic_backend.h"
#include "scanner/on_main.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace mscan {

namespace {

// "USB", "мрежа", "?" or the transport text itself.
std::string transportKind(const std::optional<std::string>& transport) {
    if (!transport || transport->empty()) return "?";
    if (transport->find("USB") != std::string::npos) return "USB";
    if (transport->find("Bonjour") != std::string::npos || transport->find("TCP") != std::string::npos)
        return "мрежа";
    return *transport;
}

// The resolutions a scanner offers: its preferred set, else a supported set of at most 40
// values; "default" when neither is usable.
std::string resolutionsText(const FunctionalUnit* unit) {
    const std::set<int>* used = nullptr;
    if (unit && !unit->preferredResolutions.empty()) {
        used = &unit->preferredResolutions;
    } else if (unit && !unit->supportedResolutions.empty() && unit->supportedResolutions.size() <= 40) {
        used = &unit->supportedResolutions;
    }
    if (!used) return "default";
    std::vector<std::string> values;
    for (int r : *used)
        values.push_back(std::to_string(r)); // a std::set is ascending
    return text::join(values, ",");
}

} // namespace

ICBackend::ICBackend(Log& log, MainQueue& main, std::unique_ptr<DeviceBrowser> browser,
                     Preferences& preferences, std::unique_ptr<ScanPanel> panel, ICBackendTimings timings,
                     std::shared_ptr<ByteBudget> encodeBudget)
    : log_(log), main_(main), preferences_(preferences), timings_(timings), browser_(std::move(browser)),
      panel_(std::move(panel)), pages_(log), encodeBudget_(std::move(encodeBudget)) {
    main_.post([this] {
        browser_->setDelegate(this);
        browser_->start();
        log_.add("Скенери: търсенето започна.");
    });
}

ICBackend::~ICBackend() {
    browser_->setDelegate(nullptr);
    // The panel may outlast the back-end's leases (it holds one while open); the back-end hears
    // nothing more.
    for (auto& [device, lease] : leases_)
        lease->detach();
}

std::string ICBackend::logName(const ScannerDevice& device) {
    return device.name().value_or("?");
}

// --- device layer reports ---

void ICBackend::didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& device, bool) {
    assert(main_.isCurrent());
    scanners_.push_back(device);
    leases_[device.get()] = DeviceLease::make(device, *this);
    log_.add("Скенер намерен: " + logName(*device) + " (" + transportKind(device->transportType()) + ").");
}

void ICBackend::didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& device, bool) {
    assert(main_.isCurrent());
    std::erase_if(scanners_, [&](const Device_& d) { return d.get() == device.get(); });
    log_.add("Скенерът " + logName(*device) + " вече не е наличен.");
    if (jobs_.currentOn(*device)) finishOnMain("скенерът изчезна по време на сканирането", removed());
    // The device has closed its session itself, so an open in progress never answers.
    jobs_.letGoOn(*device);
    answerOpen(*device, removed());
    // The panel may still hold the lease; it lives on with its hold.
    leases_.erase(device.get());
}

void ICBackend::deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) {
    assert(main_.isCurrent());
    localDone_ = true;
    log_.add("Скенери: местните са изброени (" + std::to_string(scanners_.size()) + ").");
}

// --- listings ---

std::vector<Device> ICBackend::names() const {
    assert(main_.isCurrent());
    std::vector<Device> list;
    for (std::size_t i = 0; i < scanners_.size(); ++i) {
        list.push_back({static_cast<int>(i), scanners_[i]->name().value_or("Скенер"), "default"});
    }
    return list;
}

std::vector<std::string> ICBackend::namesForMenu() {
    auto list = onMain(main_, timings_.namesWait, [this] { return names(); });
    if (!list) {
        std::lock_guard lock(lastMutex_);
        list = last_.value_or(std::vector<Device>{});
    }
    std::vector<std::string> menu;
    for (const auto& device : *list)
        menu.push_back(device.name);
    return menu;
}

std::vector<Device> ICBackend::cached() {
    {
        std::lock_guard lock(lastMutex_);
        if (last_) return *last_;
    }
    return onMain(main_, timings_.namesWait, [this] { return names(); }).value_or(std::vector<Device>{});
}

std::optional<std::string> ICBackend::resolutions(int index) {
    struct Box {
        std::mutex mutex;
        std::optional<std::string> text;
        Semaphore done;
    };
    auto box = std::make_shared<Box>();
    auto asked = onMain(main_, timings_.resolutionsAsk, [this, index, box] {
        // Once stopped, no session opens any more: the request ends without the reading.
        if (jobs_.stopped() || index < 0 || static_cast<std::size_t>(index) >= scanners_.size()) return false;
        auto device = scanners_[static_cast<std::size_t>(index)];
        openThen(device, [this, device, box](const OptionalError& error) {
            if (error) {
                log_.add("Резолюции на " + logName(*device) + ": сесията не се отвори (" +
                         error->description + ").");
                box->done.release();
                return;
            }
            auto text = resolutionsText(device->selectedFunctionalUnit());
            {
                std::lock_guard lock(box->mutex);
                box->text = text;
            }
            log_.add("Резолюции на " + logName(*device) + ": " + text + ".");
            // A scan may have started on this device while the reading waited for its session;
            // that scan needs the session, so only an idle device is closed again.
            if (!jobs_.currentOn(*device)) closeSession(device);
            box->done.release();
        });
        return true;
    });
    if (!asked || !*asked) return std::nullopt;
    if (!box->done.tryAcquireFor(timings_.resolutionsWait)) return std::nullopt;
    std::lock_guard lock(box->mutex);
    return box->text;
}

std::vector<Device> ICBackend::read() {
    for (int attempt = 0; attempt < timings_.discoveryAttempts; ++attempt) {
        // Once the back-end has stopped, discovery has too: nothing more is worth the wait, and the
        // end of the program waits for this request.
        auto ready = onMain(main_, timings_.discoveryAsk,
                            [this] { return jobs_.stopped() || (localDone_ && !scanners_.empty()); });
        if (ready && *ready) break;
        std::this_thread::sleep_for(timings_.discoveryPause);
    }
    auto list = onMain(main_, timings_.listingNamesWait, [this] { return names(); });
    if (!list) {
        std::lock_guard lock(lastMutex_);
        return last_.value_or(std::vector<Device>{});
    }
    auto choice = DefaultScanner::get(preferences_);
    bool automatic = DefaultScanner::isAuto(choice);
    for (auto& device : *list) {
        if (!automatic && device.name != choice) continue;
        if (auto hit = resCache_.find(device.name); hit != resCache_.end()) {
            device.resolutions = hit->second;
            continue;
        }
        device.resolutions = resolutions(device.index).value_or("default");
        resCache_[device.name] = device.resolutions;
    }
    std::lock_guard lock(lastMutex_);
    last_ = *list;
    return *list;
}

std::string ICBackend::deviceList() {
    std::vector<Device> list;
    if (jobs_.busy()) {
        list = cached();
    } else {
        jobs_.gate().acquire();
        list = jobs_.busy() ? cached() : read();
        jobs_.gate().release();
    }
    return DeviceListing::json(DeviceListing::filter(list, DefaultScanner::get(preferences_)));
}

} // namespace mscan
