#pragma once
// The updater's hand-over on the session bus: the new version's "ready" notification, and the
// other running instances of this application, which a roll-back ends.

#include "platform/notifications.h"
#include "update/update_host.h"

#include <chrono>
#include <string>

namespace mscan {

class BusUpdateHost final : public UpdateHost {
public:
    BusUpdateHost(Notifications& notifications, std::string bundleId)
        : notifications_(notifications), bundleId_(std::move(bundleId)) {}

    // The observer runs on the main thread, as every notification does.
    Token observe(std::string name, std::function<void()> posted) override;
    void stopObserving(Token token) override;
    // A process that SIGKILL has not ended by then is stuck in the kernel; the roll-back goes on.
    static constexpr std::chrono::seconds endWait{5};

    // Every instance queued on the bus but this process, ended with SIGKILL; returns once they
    // have gone, or after endWait.
    void endOtherInstances() override;

private:
    Notifications& notifications_;
    std::string bundleId_;
};

} // namespace mscan
