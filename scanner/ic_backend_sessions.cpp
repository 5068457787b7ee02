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
    // A listing and a scan open only scanners in the list, and the list and the leases change
    // together.
    auto lease = leases_.find(device.get());
    assert(lease != leases_.end());
    if (lease == leases_.end()) return callback(removed());
    lease->second->openThen(std::move(callback));
}

void ICBackend::answerOpen(const ScannerDevice& device, const OptionalError& error) {
    assert(main_.isCurrent());
    // A removed scanner's waiters have had their answer as it went.
    auto lease = leases_.find(&device);
    if (lease != leases_.end()) lease->second->answerOpen(error, closedWhileOpening());
}

void ICBackend::closeSession(const Device_& device, const DeviceError& why) {
    assert(main_.isCurrent());
    jobs_.letGoOn(*device);
    device->requestCloseSession();
    answerOpen(*device, why);
}

void ICBackend::deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) {
    assert(main_.isCurrent());
    if (!error) return; // the session counts as open once the unit selection is reported
    answerOpen(device, error);
}

// Nobody holds the device: the end of opening a session.
void ICBackend::didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit&,
                                        const OptionalError& error) {
    assert(main_.isCurrent());
    answerOpen(device, error);
}

void ICBackend::opened(ScanJob& scan, const OptionalError& error) {
    deviceDidOpenSession(*scan.device, error);
}

// The answer to the scan's unit selection, or else the end of opening a session.
void ICBackend::unitSelected(ScanJob& scan, const OptionalError& error) {
    assert(main_.isCurrent());
    if (scan.state() != ScanJob::State::selectingUnit) return answerOpen(*scan.device, error);
    auto then = std::exchange(scan.onUnit, nullptr);
    if (arrived(scan) && then) then(scan, error);
}

} // namespace mscan
