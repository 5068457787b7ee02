// Sessions: the waiters of an open, and the closes that end one.
#include "base/main_queue.h"
#include "scanner/ic_backend.h"

#include <cassert>

namespace mscan {

DeviceError ICBackend::closedWhileOpening() {
    return {DeviceError::Code::notOpen, "Сесията е затворена, преди да се отвори"};
}

DeviceError ICBackend::removed() {
    return {DeviceError::Code::ioError, "Скенерът вече не е наличен"};
}

// A listing's reading and a scan start may wait for the same open; the device is asked once.
void ICBackend::openThen(const Device_& device, OpenWaiter callback) {
    assert(main_.isCurrent());
    if (device->hasOpenSession()) {
        callback(std::nullopt);
        return;
    }
    auto& waiters = openWaiters_[device.get()];
    waiters.push_back(std::move(callback));
    if (waiters.size() == 1) device->requestOpenSession();
}

void ICBackend::answerOpen(const ScannerDevice& device, const OptionalError& error) {
    assert(main_.isCurrent());
    auto it = openWaiters_.find(&device);
    if (it == openWaiters_.end()) return;
    auto waiters = std::move(it->second);
    openWaiters_.erase(it); // a waiter that opens again starts a new list
    for (auto& waiter : waiters) {
        // An earlier waiter may have closed the session again.
        if (!error && !device.hasOpenSession()) {
            waiter(closedWhileOpening());
        } else {
            waiter(error);
        }
    }
}

void ICBackend::closeSession(const Device_& device, const DeviceError& why) {
    assert(main_.isCurrent());
    replaced_.erase(device.get());
    device->requestCloseSession();
    answerOpen(*device, why);
}

void ICBackend::deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) {
    assert(main_.isCurrent());
    if (!error) return; // the session counts as open once the unit selection is reported
    answerOpen(device, error);
}

// The answer to a scan's unit selection, or else the end of opening a session.
void ICBackend::didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit&,
                                        const OptionalError& error) {
    assert(main_.isCurrent());
    if (auto scan = awaiting(device, ScanJob::State::selectingUnit)) {
        auto then = std::exchange(scan->onUnit, nullptr);
        if (arrived(*scan) && then) then(*scan, error);
        return;
    }
    answerOpen(device, error);
}

} // namespace mscan
