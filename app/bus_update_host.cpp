#include "app/bus_update_host.h"

#include "platform/instances.h"

namespace mscan {

UpdateHost::Token BusUpdateHost::observe(std::string name, std::function<void()> posted) {
    return notifications_.observe(std::move(name), std::move(posted));
}

void BusUpdateHost::stopObserving(Token token) {
    notifications_.stopObserving(token);
}

void BusUpdateHost::endOtherInstances() {
    // Waited for, so that the ports and files of the version that did not start are free again
    // before the previous one comes back.
    for (const auto& instance : Instances(bundleId_).others())
        Instances::forceEnd(instance, endWait);
}

} // namespace mscan
