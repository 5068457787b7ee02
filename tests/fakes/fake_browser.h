#pragma once
// A device browser that a test drives: devices added and removed on demand, with the local
// enumeration reported when the test says so (or at start, after the devices given to it).

#include "base/main_queue.h"
#include "scanner/device/device_browser.h"
#include "tests/fakes/fake_device.h"

#include <memory>
#include <vector>

namespace mscan {

class FakeBrowser final : public DeviceBrowser {
public:
    explicit FakeBrowser(MainQueue& main) : main_(main) {}

    // Reported on start, in order, then the local enumeration (unless enumerateOnStart is false).
    std::vector<std::shared_ptr<FakeDevice>> initial;
    bool enumerateOnStart = true;
    std::chrono::milliseconds startDelay{0};
    int starts = 0;
    int stops = 0;

    // Reports now, on the calling (main) thread.
    void add(const std::shared_ptr<FakeDevice>& device, bool moreComing = false);
    void remove(const std::shared_ptr<FakeDevice>& device, bool moreGoing = false);
    void enumerateLocal();

    void setDelegate(DeviceBrowserDelegate* delegate) override { delegate_ = delegate; }
    void start() override;
    void stop() override { ++stops; }
    std::vector<std::shared_ptr<ScannerDevice>> devices() const override {
        return {devices_.begin(), devices_.end()};
    }

private:
    MainQueue& main_;
    DeviceBrowserDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<FakeDevice>> devices_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace mscan
