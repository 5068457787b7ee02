/*
 * Keeps the list of known SANE devices current by repeated listing passes and tells a delegate
 * what came and went. A pass runs either through the discovery object, when a probe helper is
 * configured, or on the SANE runtime's thread; both post their results to the main queue. There
 * `take` merges a listing into `devices_` and `passDone` starts or schedules the next pass.
 * `alive_` guards queued tasks against a destroyed browser, and `round_` makes tasks from before a
 * stop or restart harmless.
 */
#include "scanner/sane/sane_browser.h"

#include "scanner/sane/sane_config.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace mscan {

SaneBrowser::SaneBrowser(MainQueue& main, SaneSettings settings, Log* log)
    : main_(main), settings_(std::move(settings)), log_(log) {
    // Without a helper program `discovery_` stays null, which is what sends pass() to
    // listInProcess().
    if (settings_.probeHelper.empty()) return;
    MainQueue* queue = &main_;
    std::weak_ptr<bool> alive = alive_;
    auto path = SaneConfig::searchPath(std::getenv("SANE_CONFIG_DIR"));
    auto listed = [queue, alive, hidden = SaneConfig::hiddenDevices(path), this](BackendListing listing) {
        // What SANE's own listing would leave out, this one leaves out too.
        std::erase_if(listing.devices, [&](const auto& device) { return hidden.count(device.name) > 0; });
        queue->post([alive, listing = std::move(listing), this] {
            // `this` may be touched only after the weak pointer proves the browser still exists;
            // the task may have been queued before its destruction.
            if (alive.lock()) take(listing);
        });
    };
    auto passEnded = [queue, alive, this](bool localOnly) {
        queue->post([alive, localOnly, this] {
            if (alive.lock()) passDone(localOnly);
        });
    };
    discovery_ = std::make_unique<SaneDiscovery>(SaneConfig::backends(path), settings_,
                                                 SaneDiscovery::Reports{listed, passEnded});
    runtime_->setSessionWatcher(discovery_.get());
}

SaneBrowser::~SaneBrowser() {
    alive_.reset();
    // The runtime holds a plain pointer to `discovery_`, so it must be cleared before the member
    // is destroyed.
    if (discovery_) runtime_->setSessionWatcher(nullptr);
}

void SaneBrowser::start() {
    assert(main_.isCurrent());
    if (started_) return;
    started_ = true;
    ++round_;
    // The first pass is local-only, so that local devices show up without waiting for the network.
    // A restart after that phase goes straight to full passes.
    pass(!localDone_);
}

void SaneBrowser::stop() {
    assert(main_.isCurrent());
    started_ = false;
    // Outdates the delayed rescan and any in-process listing under way.
    ++round_;
}

std::vector<std::shared_ptr<ScannerDevice>> SaneBrowser::devices() const {
    std::vector<std::shared_ptr<ScannerDevice>> list;
    for (const auto& known : devices_)
        list.push_back(known.device);
    return list;
}

void SaneBrowser::pass(bool localOnly) {
    // A pass still running from before a stop reports its end, and the passes go on from there.
    if (discovery_) {
        discovery_->startPass(localOnly);
    } else {
        listInProcess(localOnly);
    }
}

void SaneBrowser::listInProcess(bool localOnly) {
    SaneRuntime* runtime = runtime_.get();
    MainQueue* main = &main_;
    std::weak_ptr<bool> alive = alive_;
    std::uint64_t round = round_;
    runtime_->post([runtime, main, alive, localOnly, round, this] {
        // Stays empty when a session is open or the listing fails: the pass then ends without a
        // take(), so known devices are kept rather than removed.
        std::optional<std::vector<sane::DeviceInfo>> found;
        if (!runtime->ready()) {
            found.emplace(); // no SANE: an empty listing, so that enumeration still ends
        } else if (runtime->openSessions() == 0) {
            // Some backends drop their open handles when they list again; no listing while a
            // session is open.
            found = sane::getDevices(localOnly);
        }
        main->post([alive, found = std::move(found), localOnly, round, this] {
            if (!alive.lock() || round != round_) return;
            // In-process listings share the empty backend name, so each full one is compared with
            // all devices found this way.
            if (found) take({"", *found, localOnly});
            passDone(localOnly);
        });
    });
}

void SaneBrowser::take(const BackendListing& listing) {
    assert(main_.isCurrent());
    // A listing that arrives after stop() is dropped, and the delegate hears nothing.
    if (!started_) return;
    auto listed = [&](const std::string& name) {
        return std::any_of(listing.devices.begin(), listing.devices.end(),
                           [&](const auto& info) { return info.name == name; });
    };
    std::vector<std::shared_ptr<SaneDevice>> gone;
    // A local-only listing may leave out the backend's network devices: it removes nothing.
    if (!listing.localOnly) {
        for (const auto& known : devices_) {
            // Only the listing's own backend is compared; absence from it says nothing about
            // another backend's devices.
            if (known.backend == listing.backend && !listed(known.device->saneName()))
                gone.push_back(known.device);
        }
    }
    std::vector<std::shared_ptr<SaneDevice>> added;
    for (const auto& info : listing.devices) {
        // Names are compared across all backends, so a device that two of them list is added once,
        // under the first.
        bool present = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const auto& known) { return known.device->saneName() == info.name; });
        if (present) continue;
        added.push_back(std::make_shared<SaneDevice>(runtime_, main_, info, settings_, log_));
        devices_.push_back({added.back(), listing.backend});
    }
    for (std::size_t i = 0; i < gone.size(); ++i) {
        // Taken out and marked before the delegate is called, so devices() no longer shows it
        // during the callback.
        devices_.erase(std::find_if(devices_.begin(), devices_.end(),
                                    [&](const auto& known) { return known.device == gone[i]; }));
        gone[i]->markRemoved();
        std::shared_ptr<ScannerDevice> device = gone[i];
        // The last argument says whether more removals follow: for three devices it is true, true,
        // false.
        if (delegate_) delegate_->didRemoveDevice(*this, device, i + 1 < gone.size());
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
        std::shared_ptr<ScannerDevice> device = added[i];
        if (delegate_) delegate_->didAddDevice(*this, device, i + 1 < added.size());
    }
}

void SaneBrowser::passDone(bool localOnly) {
    assert(main_.isCurrent());
    if (!started_) return;
    // Only the first local-only pass gets here; `localDone_` is never cleared, so the delegate
    // hears of the local enumeration once.
    if (localOnly && !localDone_) {
        localDone_ = true;
        if (delegate_) delegate_->deviceBrowserDidEnumerateLocalDevices(*this);
        // Checked again because the delegate may have called stop() in the callback.
        if (started_) pass(false); // the network's devices at once
        return;
    }
    scheduleNext();
}

void SaneBrowser::scheduleNext() {
    std::weak_ptr<bool> alive = alive_;
    std::uint64_t round = round_;
    main_.postAfter(settings_.rescanInterval, [alive, round, this] {
        // The round matters as well as `started_`. A timer set in round 1 survives a stop (2) and
        // a start (3); without the comparison it would run beside the new round's own passes,
        // doubling them.
        if (alive.lock() && started_ && round == round_) pass(false);
    });
}

} // namespace mscan
