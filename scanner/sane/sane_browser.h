#pragma once
// Finds scanners with sane_get_devices: first the local ones (reported, then "local devices
// enumerated"), then those of the network, and again every few seconds while no session is open.
// A device that no longer shows up is removed. Lives on the main queue, which must outlive it.

#include "base/main_queue.h"
#include "scanner/device/device_browser.h"
#include "scanner/sane/sane_device.h"
#include "scanner/sane/sane_runtime.h"
#include "scanner/sane/sane_settings.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace mscan {

class SaneBrowser final : public DeviceBrowser {
public:
    explicit SaneBrowser(MainQueue& main, SaneSettings settings = {});
    ~SaneBrowser() override;

    void setDelegate(DeviceBrowserDelegate* delegate) override { delegate_ = delegate; }
    void start() override;
    void stop() override;
    std::vector<std::shared_ptr<ScannerDevice>> devices() const override;

private:
    void pass(bool localOnly);
    void passDone(const std::optional<std::vector<sane::DeviceInfo>>& found, bool localOnly);
    void scheduleNext();

    MainQueue& main_;
    SaneSettings settings_;
    std::shared_ptr<SaneRuntime> runtime_ = std::make_shared<SaneRuntime>();
    DeviceBrowserDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<SaneDevice>> devices_;
    bool started_ = false;
    bool localDone_ = false;
    std::uint64_t round_ = 0; // start and stop begin a new round; answers of an older one are dropped
    // Tells callbacks still queued on the main queue whether this browser lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace mscan
