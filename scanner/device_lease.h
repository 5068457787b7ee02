#pragma once
// Who hears a scanner's reports. The lease is the device's one delegate for as long as it lives, and
// hands each report to whoever holds the device: the settings panel, or a scan. While nobody holds
// it, the reports go to the idle receiver (the back-end). Holders take turns in the order they
// asked: one that asks while another holds waits, and hears when its turn begins; a hold ends when
// its Hold goes, and the device passes to the next. A holder may lend its turn (the settings panel
// of a scan): the borrower hears the reports until its loan ends, and the lender after it, so that
// the next in line begins only once the lender is done. Nobody swaps the device's delegate. Those who
// wait for the device's session to open wait here too, so that the device is asked once for them
// all. Main thread only.

#include "scanner/device/scanner_device.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace mscan {

class DeviceLease final : public std::enable_shared_from_this<DeviceLease> {
public:
    // One holder's place in the line. Ending it (its destruction) ends the turn, or leaves the line
    // before the turn has come. It keeps the lease alive, so that a holder may outlast the device's
    // place in the back-end's list.
    class Hold {
    public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // The holder hears the device's reports now.
        bool holds() const;
        const std::shared_ptr<ScannerDevice>& device() const;
        // Lends this place in the line to `borrower`, which hears the reports in the holder's stead
        // until the loan ends. Should this hold end first, the turn stays the borrower's until then.
        std::unique_ptr<Hold> lend(ScannerDeviceDelegate& borrower) const;

    private:
        friend class DeviceLease;
        explicit Hold(std::shared_ptr<DeviceLease> lease) : lease_(std::move(lease)) {}
        std::shared_ptr<DeviceLease> lease_;
    };

    // Becomes `device`'s delegate; `idle` hears its reports while nobody holds it.
    static std::shared_ptr<DeviceLease> make(std::shared_ptr<ScannerDevice> device,
                                             ScannerDeviceDelegate& idle);
    // Gives the device's delegate up, if the device still has this lease as its delegate.
    ~DeviceLease();
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;

    // A place in the line for `holder`. When nobody holds the device, the turn begins at once
    // (holds() is true on return, `begins` is not called); otherwise `begins` runs when it comes.
    std::unique_ptr<Hold> take(ScannerDeviceDelegate& holder, std::function<void()> begins = {});
    const std::shared_ptr<ScannerDevice>& device() const { return device_; }
    // Whether anybody holds the device.
    bool held() const { return !line_.empty(); }
    // The device's reports are dropped from now on, and those waiting for its open are forgotten:
    // the idle receiver is going.
    void detach();

    using OpenWaiter = std::function<void(const OptionalError&)>;
    // `waiter` hears that the session is open (at once when it is) or why it did not open; the
    // device is asked to open for the first waiter only.
    void openThen(OpenWaiter waiter);
    // Answers the open's waiters, each once, in order. A waiter that comes to an open session that
    // an earlier waiter has closed again hears `closedAgain`.
    void answerOpen(const OptionalError& error, const DeviceError& closedAgain);

private:
    struct Place {
        const Hold* hold;
        ScannerDeviceDelegate* holder;
        std::function<void()> begins;
        const Hold* loan = nullptr; // lent to `borrower`, who hears in the holder's stead
        ScannerDeviceDelegate* borrower = nullptr;
        ScannerDeviceDelegate* hearer() const { return loan ? borrower : holder; }
    };

    DeviceLease(std::shared_ptr<ScannerDevice> device, ScannerDeviceDelegate& idle);
    void leave(const Hold& hold);
    // Who hears a report now: the holder whose turn it is (or its borrower), else the idle receiver.
    ScannerDeviceDelegate* hearer() const { return line_.empty() ? idle_ : line_.front().hearer(); }
    std::deque<Place>::iterator placeOf(const Hold& hold);

    // The device's delegate: passes each report on to the hearer.
    class Router;

    const std::shared_ptr<ScannerDevice> device_;
    ScannerDeviceDelegate* idle_;
    std::deque<Place> line_; // the first holds the device
    std::unique_ptr<Router> router_;
    std::vector<OpenWaiter> openWaiters_;
};

} // namespace mscan
