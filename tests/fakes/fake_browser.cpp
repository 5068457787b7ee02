/*
 * Keeps the list of fake devices and reports each change to the delegate at once, if one is set;
 * starting posts that work to the main queue instead.
 */
#include "tests/fakes/fake_browser.h"

#include <algorithm>

namespace mscan {

void FakeBrowser::add(const std::shared_ptr<FakeDevice>& device, bool moreComing) {
    devices_.push_back(device);
    if (delegate_) delegate_->didAddDevice(*this, device, moreComing);
}

void FakeBrowser::remove(const std::shared_ptr<FakeDevice>& device, bool moreGoing) {
    auto it = std::find(devices_.begin(), devices_.end(), device);
    if (it != devices_.end()) devices_.erase(it);
    device->reportRemoved();
    if (delegate_) delegate_->didRemoveDevice(*this, device, moreGoing);
}

void FakeBrowser::enumerateLocal() {
    if (delegate_) delegate_->deviceBrowserDidEnumerateLocalDevices(*this);
}

void FakeBrowser::start() {
    ++starts;
    // The task below captures this, so the weak pointer lets it return quietly if the browser is
    // destroyed during startDelay.
    std::weak_ptr<bool> alive = alive_;
    main_.postAfter(startDelay, [this, alive] {
        if (!alive.lock()) return;
        for (std::size_t i = 0; i < initial.size(); ++i)
            add(initial[i], i + 1 < initial.size());
        if (enumerateOnStart) enumerateLocal();
    });
}

} // namespace mscan
