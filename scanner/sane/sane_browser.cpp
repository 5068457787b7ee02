#include "scanner/sane/sane_browser.h"

#include <algorithm>
#include <cassert>

namespace mscan {

SaneBrowser::SaneBrowser(MainQueue& main, SaneSettings settings) : main_(main), settings_(settings) {}

SaneBrowser::~SaneBrowser() {
    alive_.reset();
}

void SaneBrowser::start() {
    assert(main_.isCurrent());
    if (started_) return;
    started_ = true;
    ++round_;
    pass(!localDone_);
}

void SaneBrowser::stop() {
    assert(main_.isCurrent());
    started_ = false;
    ++round_;
}

std::vector<std::shared_ptr<ScannerDevice>> SaneBrowser::devices() const {
    return {devices_.begin(), devices_.end()};
}

void SaneBrowser::pass(bool localOnly) {
    SaneRuntime* runtime = runtime_.get();
    MainQueue* main = &main_;
    std::weak_ptr<bool> alive = alive_;
    std::uint64_t round = round_;
    runtime_->post([runtime, main, alive, localOnly, round, this] {
        std::optional<std::vector<sane::DeviceInfo>> found;
        bool skipped = runtime->openSessions.load() > 0;
        if (!runtime->ready()) {
            found.emplace(); // no SANE: an empty listing, so that enumeration still ends
        } else if (!skipped) {
            // Some backends drop their open handles when they list again; no listing while a
            // session is open.
            found = sane::getDevices(localOnly);
        }
        main->post([alive, found = std::move(found), localOnly, round, this] {
            if (alive.lock() && round == round_) passDone(found, localOnly);
        });
    });
}

void SaneBrowser::passDone(const std::optional<std::vector<sane::DeviceInfo>>& found, bool localOnly) {
    if (!started_) return;
    if (found) {
        std::vector<std::shared_ptr<SaneDevice>> gone;
        if (!localOnly) {
            for (const auto& device : devices_) {
                bool present = std::any_of(found->begin(), found->end(),
                                           [&](const auto& info) { return info.name == device->saneName(); });
                if (!present) gone.push_back(device);
            }
        }
        std::vector<std::shared_ptr<SaneDevice>> added;
        for (const auto& info : *found) {
            bool known = std::any_of(devices_.begin(), devices_.end(),
                                     [&](const auto& device) { return device->saneName() == info.name; });
            if (known) continue;
            added.push_back(std::make_shared<SaneDevice>(runtime_, main_, info, settings_));
            devices_.push_back(added.back());
        }
        for (std::size_t i = 0; i < gone.size(); ++i) {
            devices_.erase(std::find(devices_.begin(), devices_.end(), gone[i]));
            gone[i]->markRemoved();
            std::shared_ptr<ScannerDevice> device = gone[i];
            if (delegate_) delegate_->didRemoveDevice(*this, device, i + 1 < gone.size());
        }
        for (std::size_t i = 0; i < added.size(); ++i) {
            std::shared_ptr<ScannerDevice> device = added[i];
            if (delegate_) delegate_->didAddDevice(*this, device, i + 1 < added.size());
        }
    }
    if (localOnly && !localDone_) {
        localDone_ = true;
        if (delegate_) delegate_->deviceBrowserDidEnumerateLocalDevices(*this);
        if (started_) pass(false); // the network's devices at once
        return;
    }
    scheduleNext();
}

void SaneBrowser::scheduleNext() {
    std::weak_ptr<bool> alive = alive_;
    std::uint64_t round = round_;
    main_.postAfter(settings_.rescanInterval, [alive, round, this] {
        if (alive.lock() && started_ && round == round_) pass(false);
    });
}

} // namespace mscan
