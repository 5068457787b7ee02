#pragma once
// Finds scanners: first the local ones (reported, then "local devices enumerated"), then those of
// the network, and again every few seconds while no session is open. Each backend is listed by the
// probe helper in another process (SaneDiscovery), so a slow one delays only its own devices; a
// device is removed when its backend lists again without it. Without the helper, every backend is
// listed in this process. Lives on the main queue, which must outlive it.

#include "base/main_queue.h"
#include "scanner/device/device_browser.h"
#include "scanner/sane/sane_device.h"
#include "scanner/sane/sane_discovery.h"
#include "scanner/sane/sane_runtime.h"
#include "scanner/sane/sane_settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mscan {

class SaneBrowser final : public DeviceBrowser {
public:
    // `log` (may be null) is handed to the devices, which log every session helper they end.
    explicit SaneBrowser(MainQueue& main, SaneSettings settings = {}, Log* log = nullptr);
    ~SaneBrowser() override;

    void setDelegate(DeviceBrowserDelegate* delegate) override { delegate_ = delegate; }
    void start() override;
    void stop() override;
    std::vector<std::shared_ptr<ScannerDevice>> devices() const override;

private:
    struct Known {
        std::shared_ptr<SaneDevice> device;
        std::string backend; // the backend that listed it; empty when listed in this process
    };

    void pass(bool localOnly);
    void listInProcess(bool localOnly);
    // A backend's listing: its new devices are added, and those it no longer lists removed.
    void take(const BackendListing& listing);
    void passDone(bool localOnly);
    void scheduleNext();

    MainQueue& main_;
    SaneSettings settings_;
    Log* log_;
    std::shared_ptr<SaneRuntime> runtime_ = std::make_shared<SaneRuntime>();
    DeviceBrowserDelegate* delegate_ = nullptr;
    std::vector<Known> devices_;
    bool started_ = false;
    bool localDone_ = false;
    std::uint64_t round_ =
        0; // start and stop begin a new round; its timers and answers of an older one are dropped
    // Tells callbacks still queued on the main queue whether this browser lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<SaneDiscovery> discovery_; // none: every backend is listed in this process
};

} // namespace mscan
