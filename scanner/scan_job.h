#pragma once
// One scan that a request committed to a scanner: what it asked for, where it stands, and the pages
// it is collecting. It holds its device's lease from its start (waiting its turn behind a replaced
// scan there) and hears the device's reports by it, which it passes on to its Reports with itself;
// once replaced, ScanJobs keeps it, and so its hold, until its device has given the answer it still
// owes. Where it stands is its State, which changes only through on(Event) by the table in transition(); a
// device report is credited only to the scan whose state waits for it, so a late report of an earlier scan
// finds nobody and is dropped. Main thread only.

#include "scanner/device/scanner_device.h"
#include "scanner/device_lease.h"
#include "scanner/page_assembly.h"
#include "scanner/page_queue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mscan {

class ScanJob {
public:
    // What the scan waits for.
    enum class State {
        waitingTurn,   // its turn: a replaced scan on the same device is still owed a report
        opening,       // the session to open (openThen)
        selectingUnit, // the answer to its unit selection (onUnit goes on)
        scanning,      // the bands and the completion of its requestScan
        inPanel,       // the advanced settings panel to close
        idle,          // no report: between two steps, or its start failed and the request ends it
    };
    enum class Event {
        open,       // its session is asked to open
        openPanel,  // the advanced settings panel opens for it
        selectUnit, // a unit selection is asked for
        scan,       // the device is told to scan
        answered,   // the report it waited for has come
        replaced,   // a newer request's scan takes its place
    };
    // What a scan that gives way still needs of its device before the next scan may use it.
    enum class Owed {
        nothing,      // the device is free
        answer,       // the answer under way (an open, a unit selection)
        completion,   // its scan is cancelled, and its completion awaited
        panelClosing, // its panel is closed, and the close awaited
    };
    struct Transition {
        State next;
        Owed owed = Owed::nothing;
        friend bool operator==(const Transition&, const Transition&) = default;
    };
    // The whole table: where `event` takes a scan in `state`, and what it leaves owed; none where
    // the event cannot happen in that state.
    static std::optional<Transition> transition(State state, Event event);

    struct Want {
        int res = 0;
        int pt = -1;
        std::string fmt = "png";
    };

    // Who acts on the device's reports while the scan holds its lease.
    class Reports {
    public:
        virtual void opened(ScanJob& scan, const OptionalError& error) = 0;
        virtual void unitSelected(ScanJob& scan, const OptionalError& error) = 0;
        virtual void band(ScanJob& scan, const BandData& band) = 0;
        virtual void completed(ScanJob& scan, const OptionalError& error) = 0;

    protected:
        ~Reports() = default;
    };

    // Its pages go by `road`, and its reports to `reports`; both outlive it.
    ScanJob(std::shared_ptr<ScannerDevice> device, Want want, PageQueue::Generation generation, bool inPanel,
            const PageRoad& road, Reports& reports, std::function<void(bool)> started)
        : device(std::move(device)), want(std::move(want)), generation(generation), inPanel(inPanel),
          pages(road, this->want.fmt, this->want.pt, generation), ear_(*this, reports),
          started_(std::move(started)) {}
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    // Takes its place in the line of `lease`, its device's; `begins` runs when its turn comes after
    // another's. True when the turn is its own at once.
    bool take(DeviceLease& lease, std::function<void()> begins) {
        hold_ = lease.take(ear_, std::move(begins));
        return hold_->holds();
    }
    // Ends its hold: the next in the device's line begins.
    void leave() { hold_.reset(); }
    // Its hold, for the settings panel to borrow; only while it holds one.
    const DeviceLease::Hold& hold() const { return *hold_; }

    State state() const { return state_; }
    // Moves the scan on by the table; what it leaves owed.
    Owed on(Event event);

    // Tells the request waiting for the start, once: true when the scanner was told to scan (or the
    // scan's end is taken care of elsewhere), false when it did not start and the request ends it.
    void callStarted(bool ok) {
        if (auto started = std::exchange(started_, nullptr)) started(ok);
    }
    // Its request still waits to hear how the start went.
    bool starting() const { return static_cast<bool>(started_); }

    const std::shared_ptr<ScannerDevice> device;
    const Want want;
    const PageQueue::Generation generation; // the request's pages and end in the page queue
    const bool inPanel;                     // scanned in the advanced settings panel

    std::function<void(ScanJob&, const OptionalError&)> onUnit;
    PageAssembly pages; // its bands made into pages, under its generation
    // A feeder scan whose "paper loaded" was a guess (no sensor) on a scanner that also has glass:
    // an empty feeder then means the glass.
    bool feederGuessed = false;

private:
    // The scan's delegate at its lease.
    class Ear final : public ScannerDeviceDelegate {
    public:
        Ear(ScanJob& scan, Reports& reports) : scan_(scan), reports_(reports) {}
        void deviceDidOpenSession(ScannerDevice&, const OptionalError& error) override {
            reports_.opened(scan_, error);
        }
        void didSelectFunctionalUnit(ScannerDevice&, const FunctionalUnit&,
                                     const OptionalError& error) override {
            reports_.unitSelected(scan_, error);
        }
        void didScanToBandData(ScannerDevice&, const BandData& band) override { reports_.band(scan_, band); }
        void didCompleteScan(ScannerDevice&, const OptionalError& error) override {
            reports_.completed(scan_, error);
        }

    private:
        ScanJob& scan_;
        Reports& reports_;
    };

    State state_ = State::waitingTurn;
    Ear ear_;
    std::function<void(bool)> started_;
    // Last, so that it ends before the ear it names goes.
    std::unique_ptr<DeviceLease::Hold> hold_;
};

} // namespace mscan
