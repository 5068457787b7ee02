#include "scanner/device_lease.h"

#include <algorithm>
#include <utility>

namespace mscan {

// A hearer may end its hold while it hears a report, and with it the lease's last owner: nothing of
// the lease is touched after a report is passed on.
class DeviceLease::Router final : public ScannerDeviceDelegate {
public:
    explicit Router(const DeviceLease& lease) : lease_(lease) {}

    void deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) override {
        if (auto* to = lease_.hearer()) to->deviceDidOpenSession(device, error);
    }
    void deviceDidCloseSession(ScannerDevice& device, const OptionalError& error) override {
        if (auto* to = lease_.hearer()) to->deviceDidCloseSession(device, error);
    }
    void didRemoveDevice(ScannerDevice& device) override {
        if (auto* to = lease_.hearer()) to->didRemoveDevice(device);
    }
    void didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit& unit,
                                 const OptionalError& error) override {
        if (auto* to = lease_.hearer()) to->didSelectFunctionalUnit(device, unit, error);
    }
    void didScanToBandData(ScannerDevice& device, const BandData& band) override {
        if (auto* to = lease_.hearer()) to->didScanToBandData(device, band);
    }
    void didCompleteScan(ScannerDevice& device, const OptionalError& error) override {
        if (auto* to = lease_.hearer()) to->didCompleteScan(device, error);
    }
    void didCompletePreview(ScannerDevice& device, const OptionalError& error) override {
        if (auto* to = lease_.hearer()) to->didCompletePreview(device, error);
    }
    void didSetOption(ScannerDevice& device, const OptionSetResult& result) override {
        if (auto* to = lease_.hearer()) to->didSetOption(device, result);
    }

private:
    const DeviceLease& lease_;
};

DeviceLease::Hold::~Hold() {
    lease_->leave(*this);
}

bool DeviceLease::Hold::holds() const {
    if (lease_->line_.empty()) return false;
    const auto& front = lease_->line_.front();
    return front.hold == this || front.loan == this;
}

const std::shared_ptr<ScannerDevice>& DeviceLease::Hold::device() const {
    return lease_->device_;
}

std::unique_ptr<DeviceLease::Hold> DeviceLease::Hold::lend(ScannerDeviceDelegate& borrower) const {
    std::unique_ptr<Hold> loan(new Hold(lease_));
    // A hold whose lease was detached has no place left: the loan then hears nothing.
    auto place = lease_->placeOf(*this);
    if (place != lease_->line_.end()) {
        place->loan = loan.get();
        place->borrower = &borrower;
    }
    return loan;
}

std::shared_ptr<DeviceLease> DeviceLease::make(std::shared_ptr<ScannerDevice> device,
                                               ScannerDeviceDelegate& idle) {
    std::shared_ptr<DeviceLease> lease(new DeviceLease(std::move(device), idle));
    lease->device_->setDelegate(lease->router_.get());
    return lease;
}

DeviceLease::DeviceLease(std::shared_ptr<ScannerDevice> device, ScannerDeviceDelegate& idle)
    : device_(std::move(device)), idle_(&idle), router_(std::make_unique<Router>(*this)) {}

DeviceLease::~DeviceLease() {
    if (device_->delegate() == router_.get()) device_->setDelegate(nullptr);
}

std::unique_ptr<DeviceLease::Hold> DeviceLease::take(ScannerDeviceDelegate& holder,
                                                     std::function<void()> begins) {
    std::unique_ptr<Hold> hold(new Hold(shared_from_this()));
    line_.push_back({hold.get(), &holder, std::move(begins)});
    return hold;
}

void DeviceLease::detach() {
    idle_ = nullptr;
    line_.clear();
    openWaiters_.clear();
    if (device_->delegate() == router_.get()) device_->setDelegate(nullptr);
}

void DeviceLease::openThen(OpenWaiter waiter) {
    if (device_->hasOpenSession()) {
        waiter(std::nullopt);
        return;
    }
    openWaiters_.push_back(std::move(waiter));
    if (openWaiters_.size() == 1) device_->requestOpenSession();
}

void DeviceLease::answerOpen(const OptionalError& error, const DeviceError& closedAgain) {
    // The lease stays while its waiters run, should one of them let its last owner go. A waiter that
    // opens again starts a new list.
    auto self = shared_from_this();
    auto waiters = std::exchange(openWaiters_, {});
    for (auto& waiter : waiters) {
        // An earlier waiter may have closed the session again.
        if (!error && !device_->hasOpenSession()) {
            waiter(closedAgain);
        } else {
            waiter(error);
        }
    }
}

std::deque<DeviceLease::Place>::iterator DeviceLease::placeOf(const Hold& hold) {
    return std::find_if(line_.begin(), line_.end(),
                        [&](const Place& p) { return p.hold == &hold || p.loan == &hold; });
}

void DeviceLease::leave(const Hold& hold) {
    auto place = placeOf(hold);
    if (place == line_.end()) return;
    if (place->loan) {
        // A loan that ends gives the place back to its lender; a lender that ends leaves it to the
        // borrower. Either way the turn goes on.
        if (place->loan != &hold) {
            place->hold = place->loan;
            place->holder = place->borrower;
        }
        place->loan = nullptr;
        place->borrower = nullptr;
        return;
    }
    bool wasTurn = place == line_.begin();
    line_.erase(place);
    if (!wasTurn || line_.empty()) return;
    // The next turn begins; its holder may end it at once, and the one after it then begins.
    if (auto begins = std::move(line_.front().begins)) begins();
}

} // namespace mscan
