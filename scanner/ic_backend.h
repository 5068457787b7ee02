#pragma once
// The scanner back-end of the running application: the scanners the device layer finds, the
// listing of "/devicelist", the scan that "/scan" starts and the pages that "/next" hands out.
// Device reports arrive on the main queue; the ScanBackend operations come from request threads
// and reach the main queue only through bounded waits.

#include "base/byte_budget.h"
#include "base/semaphore.h"
#include "base/serial_queue.h"
#include "scanner/device/device_browser.h"
#include "scanner/device/scanner_device.h"
#include "scanner/device_lease.h"
#include "scanner/device_listing.h"
#include "scanner/page_queue.h"
#include "scanner/scan_job.h"
#include "scanner/scan_jobs.h"
#include "scanner/scan_panel.h"
#include "scanner/scan_request.h"
#include "scanner/scan_start.h"
#include "server/scan_backend.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

class Log;
class MainQueue;
class Preferences;

struct ICBackendTimings {
    using ms = std::chrono::milliseconds;
    ms namesWait{2000};         // the device names for the menu and for a listing without sessions
    int discoveryAttempts = 30; // a first listing waits this many times for discovery...
    ms discoveryAsk{1000};      // ...asking the main thread at most this long each time...
    ms discoveryPause{100};     // ...and pausing this long between the attempts
    ms listingNamesWait{5000};  // the names for a full listing
    ms resolutionsAsk{2000};    // handing the resolution reading to the main thread
    ms resolutionsWait{15000};  // the reading of one scanner's resolutions
    ms scanJobWait{5000};       // the main-thread job of a scan start, and its clean-up
    ms startWait{60000};        // the scanner being told to scan
    ms stopWait{2000};          // the main-thread part of stop()
};

class ICBackend final : public ScanBackend,
                        private DeviceBrowserDelegate,
                        private ScannerDeviceDelegate,
                        private ScanJob::Reports {
public:
    // The bytes of raw pages that may wait for the encoder before the scanner is paused.
    static constexpr std::size_t encodeLimit = std::size_t{512} << 20;

    // Discovery starts shortly after, on the main queue. `panel` may be null: the panel is then not
    // offered and a request for it scans directly. The back-end must outlive the main queue's run.
    // `encodeBudget` (may be null) counts the raw pages waiting for the encoder; the device layer
    // pauses the scanner while it is full.
    ICBackend(Log& log, MainQueue& main, std::unique_ptr<DeviceBrowser> browser, Preferences& preferences,
              std::unique_ptr<ScanPanel> panel = nullptr, ICBackendTimings timings = {},
              std::shared_ptr<ByteBudget> encodeBudget = nullptr);
    ~ICBackend() override;
    ICBackend(const ICBackend&) = delete;
    ICBackend& operator=(const ICBackend&) = delete;

    // --- ScanBackend (any thread) ---
    std::string deviceList() override;
    std::string scan(const QueryParams& params) override;
    std::string next() override;
    std::shared_ptr<NextWait> awaitNext(NextReady ready) override;
    bool busy() const override { return jobs_.busy(); }

    // One Device per scanner, in order, with "default" resolutions. Main thread.
    std::vector<Device> names() const;
    // The scanner names for a menu; any thread.
    std::vector<std::string> namesForMenu();
    // The status line of the latest scan; any thread.
    std::string lastScanText() const;
    // `report` hears where the scan stands for the web page (PageQueue::onProgress) on the main
    // queue, the latest report only: one that comes after a newer one is dropped. Set it before
    // the first scan.
    void onProgress(PageQueue::ProgressReport report);
    // Ends everything at exit: the panel, the scan in progress, discovery. Any thread.
    void stop();

private:
    using Device_ = std::shared_ptr<ScannerDevice>;
    using OpenWaiter = DeviceLease::OpenWaiter;

    // --- listing ---
    std::vector<Device> cached();
    std::vector<Device> read();
    std::optional<std::string> resolutions(int index);

    // --- sessions ---
    void openThen(const Device_& device, OpenWaiter callback);
    // Answers the waiters of the device's open, each once, in order.
    void answerOpen(const ScannerDevice& device, const OptionalError& error);
    // Every close the back-end asks for. A session still opening never answers after a close, so
    // its waiters hear `why` here; a replaced scan waiting on that session is let go, and nothing
    // begins in its place.
    void closeSession(const Device_& device, const DeviceError& why = closedWhileOpening());
    static DeviceError closedWhileOpening();
    static DeviceError removed();

    // --- scan start ---
    void mainJob(const ScanRequest& request, PageQueue::Generation generation,
                 const std::shared_ptr<ScanStart>& start);
    // A request on its way to the gate: the start that holds it gives way. Any thread.
    void comeToGate();
    // `start` gives way to a newer request: it starts nothing, or stops starting. Under startsMutex_.
    void giveWay(const std::shared_ptr<ScanStart>& start);
    // Main thread: the scan of `generation`, while it still starts, is replaced by nothing.
    void abandonStart(PageQueue::Generation generation);
    // `previous` gives way to a newer request's scan `next` (nullptr: a request that scans nothing).
    void replace(std::shared_ptr<ScanJob> previous, const ScanJob* next);
    // The scan takes its device's lease in the place of `previous`, and begins when its turn comes.
    void takeTurn(const std::shared_ptr<ScanJob>& scan, std::shared_ptr<ScanJob> previous);
    // Opens the scan's session, or its panel, and goes on from there.
    void begin(std::shared_ptr<ScanJob> scan);
    // The report `scan` waited for has come; true when it is the current scan and goes on. A
    // replaced scan is let go, and the next in its device's line begins.
    bool arrived(ScanJob& scan);
    void startStep(ScanJob& scan, const OptionalError& error);
    void feederCheck(ScanJob& scan, bool hasGlass, const OptionalError& error);
    void scanFromGlass(ScanJob& scan);
    void selectThen(ScanJob& scan, FunctionalUnitType type,
                    std::function<void(ScanJob&, const OptionalError&)> then);
    void configureAndScan(ScanJob& scan);
    // The current scan gives up its device at once: its scan cancelled, its session closed.
    void dropCurrent();
    void openUI(const std::shared_ptr<ScanJob>& scan);

    // --- the end ---
    void finishOnMain(const std::string& reason, const DeviceError& why = closedWhileOpening());
    void finish(PageQueue::Generation generation, const std::string& reason);
    // The scan's summary for lastScanText, and `busy` cleared; run as its end is decided.
    void summarise(PageQueue::Generation generation, std::size_t pages, const std::string& reason);

    // --- device layer reports (main thread); a scan hears those of the device it holds ---
    void opened(ScanJob& scan, const OptionalError& error) override;
    void unitSelected(ScanJob& scan, const OptionalError& error) override;
    void band(ScanJob& scan, const BandData& band) override;
    void completed(ScanJob& scan, const OptionalError& error) override;
    void didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& device, bool moreComing) override;
    void didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& device,
                         bool moreGoing) override;
    void deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) override;
    void deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) override;
    void didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit& unit,
                                 const OptionalError& error) override;

    static std::string logName(const ScannerDevice& device);

    Log& log_;
    MainQueue& main_;
    Preferences& preferences_;
    ICBackendTimings timings_;
    std::unique_ptr<DeviceBrowser> browser_;
    std::unique_ptr<ScanPanel> panel_;

    // Main thread only.
    std::vector<Device_> scanners_;
    // Each scanner's lease, its one delegate: each scan takes it (and lends it to the panel), the
    // back-end hears the rest. The waiters of each scanner's open wait there.
    std::map<const ScannerDevice*, std::shared_ptr<DeviceLease>> leases_;
    bool localDone_ = false;
    // The current scan, the replaced ones still owed a report, whether one runs, the gate, the stop.
    ScanJobs jobs_;

    // The scan start that holds the jobs' gate, and the requests that wait for it: a start gives way
    // to a newer request at once, as a running scan does, rather than hold it up for as long as a
    // scanner takes to open (a minute, for one that hangs).
    std::mutex startsMutex_;
    std::shared_ptr<ScanStart> starting_;
    int startsWaiting_ = 0;
    // Listing state: written by read() under the jobs' gate, read by cached() at any time.
    mutable std::mutex lastMutex_;
    std::optional<std::vector<Device>> last_;
    std::map<std::string, std::string> resCache_;

    PageQueue pages_;
    std::shared_ptr<ByteBudget> encodeBudget_;
    mutable std::mutex textMutex_; // lastText_, lastName_, lastStart_
    std::string lastText_;
    std::string lastName_;
    std::chrono::system_clock::time_point lastStart_ = std::chrono::system_clock::now();

    // Last, so that it is drained first when the back-end goes.
    SerialQueue encodeQueue_{"encode"};
    // Every scan's pages go this way, to the encode queue and on to `pages_`.
    const PageRoad road_{log_, encodeQueue_, pages_, encodeBudget_, jobs_.encodeStopped()};
};

} // namespace mscan
