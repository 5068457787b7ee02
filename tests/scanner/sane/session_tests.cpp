// Sessions in their helpers, against fake backends that hang, freeze or crash at a known point: the
// helper is ended within its limit, the pages before the fault arrive, the device says what went
// wrong and the log which helper was ended, no helper is left over, and the next session starts a
// new one. Meanwhile another device scans, and a device that goes never waits on its backend.

#include "base/run_loop.h"
#include "core/log.h"
#include "scanner/sane/sane_browser.h"
#include "scanner/sane/sane_session.h"
#include "tests/fakes/child_processes.h"
#include "tests/fakes/folder_wake_up.h"
#include "tests/fakes/kept_band.h"
#include "tests/fakes/log_messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto eventWait = 30s; // an upper bound only: every wait ends on its event

// The session helpers whose parent is this process.
std::vector<pid_t> sessionHelpers() {
    std::vector<pid_t> pids;
    for (const auto& [pid, arguments] : testing::childProcesses("merivantis-scan-session"))
        pids.push_back(pid);
    return pids;
}

struct Found final : DeviceBrowserDelegate {
    std::vector<std::shared_ptr<ScannerDevice>> added;
    int enumerated = 0;
    void didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& d, bool) override {
        added.push_back(d);
    }
    void didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>&, bool) override {}
    void deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) override { ++enumerated; }
};

// What one device reported.
struct Reports final : ScannerDeviceDelegate {
    int opened = 0, closed = 0, units = 0, completed = 0;
    OptionalError openError, closeError, scanError;
    std::vector<BandData> bands;
    std::optional<std::chrono::steady_clock::time_point> completedAt;

    void deviceDidOpenSession(ScannerDevice&, const OptionalError& e) override {
        ++opened;
        openError = e;
    }
    void deviceDidCloseSession(ScannerDevice&, const OptionalError& e) override {
        ++closed;
        closeError = e;
    }
    void didSelectFunctionalUnit(ScannerDevice&, const FunctionalUnit&, const OptionalError&) override {
        ++units;
    }
    void didScanToBandData(ScannerDevice&, const BandData& band) override {
        if (holdSlots)
            held.push_back(band);
        else
            bands.push_back(testing::keptBand(band));
    }
    // Bands kept as they came, their rows still in the helper's slots, while holdSlots is set.
    bool holdSlots = false;
    std::vector<BandData> held;
    void letGo() {
        holdSlots = false;
        for (const auto& band : held)
            bands.push_back(testing::keptBand(band));
        held.clear();
    }
    void didCompleteScan(ScannerDevice&, const OptionalError& e) override {
        ++completed;
        scanError = e;
        completedAt = std::chrono::steady_clock::now();
    }
    // The rows that came of page `page` (from 0), a page beginning with a band at row 0.
    std::int64_t rowsOfPage(int page) const {
        int at = -1;
        std::int64_t rows = 0;
        for (const auto& band : bands) {
            if (band.dataStartRow == 0) ++at;
            if (at == page) rows += band.dataNumRows;
        }
        return rows;
    }
    // Pages whose last row arrived.
    int wholePages() const {
        return static_cast<int>(std::count_if(bands.begin(), bands.end(), [](const BandData& b) {
            return b.fullImageHeight > 0 && b.dataStartRow + b.dataNumRows == b.fullImageHeight;
        }));
    }
};

class Sessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::create_directories(folder());
        std::ofstream(folder() / "dll.conf")
            << "fakescan\nhangopen\nhangstart\nhangread\nhangcancel\njamhang\nfreeze\ncrashread\n";
        setenv("SANE_CONFIG_DIR", folder().c_str(), 1);
        const char* libraries = getenv("LD_LIBRARY_PATH");
        std::string path =
            std::string(MSCAN_FAKE_BACKEND_DIR) + (libraries ? std::string(":") + libraries : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        setenv("MSCAN_FAKE_FAULT_MARK", marks().c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(folder()); }
    static const fs::path& folder() {
        static const fs::path path =
            fs::temp_directory_path() / ("mscan-sessions-" + std::to_string(getpid()));
        return path;
    }
    static fs::path marks() { return folder() / "marks"; }

    void SetUp() override {
        fs::remove(marks());
        settings.probeHelper = MSCAN_PROBE_HELPER;
        settings.sessionHelper = MSCAN_SESSION_HELPER;
        settings.rescanInterval = 1h;
        settings.sessionLimits.open = 1s;
        settings.sessionLimits.start = 1s;
        settings.sessionLimits.band = 1s;
        settings.sessionLimits.cancel = 500ms;
        settings.sessionLimits.quit = 300ms;
        static int logs = 0; // a log of each test's own
        log = std::make_unique<Log>(folder() / ("log-" + std::to_string(++logs)));
    }
    void TearDown() override {
        found.added.clear();
        browser.reset();
        EXPECT_TRUE(sessionHelpers().empty()) << "no session helper outlives its device";
    }

    void startBrowser() {
        browser = std::make_unique<SaneBrowser>(loop, settings, log.get());
        browser->setDelegate(&found);
        browser->start();
        ASSERT_TRUE(loop.runUntil([&] { return found.enumerated > 0; }, eventWait));
    }
    ScannerDevice& device(const std::string& backend) {
        for (auto& d : found.added) {
            if (static_cast<SaneDevice&>(*d).saneName() == backend + ":" + backend + "-0") return *d;
        }
        ADD_FAILURE() << "no device of " << backend;
        return *found.added.front();
    }
    bool marked(const std::string& mark) {
        std::ifstream file(marks());
        for (std::string line; std::getline(file, line);) {
            if (line == mark) return true;
        }
        return false;
    }
    std::vector<std::string> messages() { return testing::logMessages(log->file()); }
    bool logged(const std::string& prefix) {
        auto all = messages();
        return std::any_of(all.begin(), all.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
    }

    // Opens `d` with `reports` as its delegate; true when it opened.
    bool open(ScannerDevice& d, Reports& reports) {
        d.setDelegate(&reports);
        int before = reports.opened;
        d.requestOpenSession();
        EXPECT_TRUE(loop.runUntil([&] { return reports.opened > before; }, eventWait));
        if (reports.openError) return false;
        EXPECT_TRUE(loop.runUntil([&] { return reports.units > 0; }, eventWait));
        return true;
    }
    // Starts a feeder scan of the whole area.
    void startFeederScan(ScannerDevice& d, Reports& reports) {
        int before = reports.units;
        d.requestSelectFunctionalUnit(FunctionalUnitType::documentFeeder);
        ASSERT_TRUE(loop.runUntil([&] { return reports.units > before; }, eventWait));
        d.setTransferMode(TransferMode::memoryBased);
        d.requestScan();
    }

    // The pixels came through the shared slots unchanged and in order: row r of page p holds
    // (p * 16 + r) & 0xff.
    static void expectTheFakesRows(const Reports& reports) {
        int page = -1;
        for (const auto& band : reports.bands) {
            if (band.dataStartRow == 0) ++page;
            for (std::int64_t r = 0; r < band.dataNumRows; ++r) {
                auto expected = static_cast<std::uint8_t>((page * 16 + band.dataStartRow + r) & 0xff);
                auto row = band.dataBuffer->begin() + r * band.bytesPerRow;
                ASSERT_TRUE(
                    std::all_of(row, row + band.bytesPerRow, [&](std::uint8_t v) { return v == expected; }))
                    << "page " << page << " row " << band.dataStartRow + r;
            }
        }
    }

    RunLoop loop;
    testing::FolderWakeUp marksWatch{loop, folder()};
    SaneSettings settings;
    std::unique_ptr<Log> log;
    Found found;
    std::unique_ptr<SaneBrowser> browser;
};

TEST_F(Sessions, AWorkingDeviceScansEveryPageOfItsFeeder) {
    startBrowser();
    Reports reports;
    ASSERT_TRUE(open(device("fakescan"), reports));
    startFeederScan(device("fakescan"), reports);
    ASSERT_TRUE(loop.runUntil([&] { return reports.completed > 0; }, eventWait));
    EXPECT_FALSE(reports.scanError) << reports.scanError->description;
    EXPECT_EQ(reports.wholePages(), 3);
    expectTheFakesRows(reports);
    // The fake hands out 1 KiB a read, 943 reads a page: rows that come as fast as that leave
    // together, in bands of many reads each.
    EXPECT_LT(reports.bands.size(), 100u);
    device("fakescan").requestCloseSession();
    ASSERT_TRUE(loop.runUntil([&] { return reports.closed > 0 && sessionHelpers().empty(); }, eventWait));
    EXPECT_FALSE(logged("Помощната програма")) << "a helper that closes in order is no fault";
}

// While the raw pages waiting for the encoder fill their budget, the scanner waits: no row comes,
// the pause is no fault of the helper however long it lasts, and once there is room the scan goes
// on to its end without a row lost.
TEST_F(Sessions, AFullEncodeBudgetPausesTheScannerAndRoomResumesIt) {
    auto budget = std::make_shared<ByteBudget>(1);
    settings.encodeBudget = budget;
    budget->take(1); // full before the first row
    startBrowser();
    Reports reports;
    ScannerDevice& d = device("fakescan");
    ASSERT_TRUE(open(d, reports));
    startFeederScan(d, reports);
    // Longer than a helper may go without a band: a pause that counted would end it.
    loop.runUntil([] { return false; }, settings.sessionLimits.band + 500ms);
    EXPECT_TRUE(reports.bands.empty());
    EXPECT_EQ(reports.completed, 0);
    EXPECT_EQ(sessionHelpers().size(), 1u);

    budget->give(1);
    ASSERT_TRUE(loop.runUntil([&] { return reports.completed > 0; }, eventWait));
    EXPECT_FALSE(reports.scanError) << reports.scanError->description;
    EXPECT_EQ(reports.wholePages(), 3);
    expectTheFakesRows(reports);
    EXPECT_FALSE(logged("Скенерът Fake")) << "the pause was no fault";
    d.requestCloseSession();
    ASSERT_TRUE(loop.runUntil([&] { return reports.closed > 0 && sessionHelpers().empty(); }, eventWait));
}

// A band counts against the budget from the moment it leaves for the main thread until the main
// thread is done with it: a main thread that does not take its bands makes the scanner wait after
// the first, instead of bands piling up in its queue; once it takes them, every row arrives and
// nothing stays counted.
TEST_F(Sessions, BandsTheMainThreadHasNotTakenCountAgainstTheBudget) {
    auto budget = std::make_shared<ByteBudget>(1);
    settings.encodeBudget = budget;
    startBrowser();
    Reports reports;
    ScannerDevice& d = device("fakescan");
    ASSERT_TRUE(open(d, reports));
    startFeederScan(d, reports);
    // The main queue is not run from here on until the check is made.
    const auto until = std::chrono::steady_clock::now() + eventWait;
    while (budget->held() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    const std::size_t firstBand = budget->held();
    ASSERT_GT(firstBand, 0u) << "a band on its way counts";
    // Time enough for the helper to send its other bands, were the scanner not held back.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(budget->held(), firstBand) << "the scanner waits while the first band is not taken";
    EXPECT_TRUE(reports.bands.empty());

    ASSERT_TRUE(loop.runUntil([&] { return reports.completed > 0; }, eventWait));
    EXPECT_FALSE(reports.scanError) << reports.scanError->description;
    EXPECT_EQ(reports.wholePages(), 3);
    expectTheFakesRows(reports);
    EXPECT_EQ(budget->held(), 0u);
    d.requestCloseSession();
    ASSERT_TRUE(loop.runUntil([&] { return reports.closed > 0 && sessionHelpers().empty(); }, eventWait));
}

// A band's rows stay in the helper's slot for as long as any copy of the band lives: with every
// slot held the scanner waits, that wait is no fault of the helper however long it lasts, and as
// the bands are let go the scan goes on to its end without a row lost.
TEST_F(Sessions, ABandHoldsItsSlotUntilItsLastCopyEnds) {
    settings.bandBytes = 8 * 1024; // a page in more bands than there are slots
    startBrowser();
    Reports reports;
    reports.holdSlots = true;
    ScannerDevice& d = device("fakescan");
    ASSERT_TRUE(open(d, reports));
    startFeederScan(d, reports);
    ASSERT_TRUE(loop.runUntil([&] { return reports.held.size() == SaneSession::slotCount; }, eventWait));
    // Longer than a helper may go without a band: a wait that counted would end it.
    loop.runUntil([] { return false; }, settings.sessionLimits.band + 500ms);
    EXPECT_EQ(reports.held.size(), SaneSession::slotCount) << "no band without a slot";
    EXPECT_EQ(reports.completed, 0);
    EXPECT_EQ(sessionHelpers().size(), 1u);

    reports.letGo();
    ASSERT_TRUE(loop.runUntil([&] { return reports.completed > 0; }, eventWait));
    EXPECT_FALSE(reports.scanError) << reports.scanError->description;
    EXPECT_EQ(reports.wholePages(), 3);
    expectTheFakesRows(reports);
    EXPECT_FALSE(logged("Скенерът Fake")) << "the wait was no fault";
    d.requestCloseSession();
    ASSERT_TRUE(loop.runUntil([&] { return reports.closed > 0 && sessionHelpers().empty(); }, eventWait));
}

// Pins every thread of this process to the cores `cores` names while it lives, and gives each its
// cores back at its end: a helper started meanwhile inherits the set.
class PinnedThreads {
public:
    explicit PinnedThreads(const cpu_set_t& cores) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            cpu_set_t before;
            if (sched_getaffinity(tid, sizeof before, &before) != 0) continue;
            if (sched_setaffinity(tid, sizeof cores, &cores) == 0) restore_.emplace_back(tid, before);
        }
    }
    ~PinnedThreads() {
        for (const auto& [tid, cores] : restore_)
            sched_setaffinity(tid, sizeof cores, &cores);
    }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> restore_;
};

// With one usable core a helper's reads yield to the agent, which then encodes and sends the page
// before first; with more cores the helper keeps the agent's priority.
TEST_F(Sessions, AHelperOnALoneCoreYieldsItToTheAgent) {
    cpu_set_t usable;
    ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
    if (CPU_COUNT(&usable) < 2) GTEST_SKIP() << "needs two usable cores";
    cpu_set_t one, two;
    CPU_ZERO(&one);
    CPU_ZERO(&two);
    for (int cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &usable)) continue;
        if (chosen++ == 0) CPU_SET(cpu, &one);
        CPU_SET(cpu, &two);
    }
    const int own = getpriority(PRIO_PROCESS, 0);
    startBrowser();
    for (const auto& [cores, niceness] : {std::pair{one, 19}, std::pair{two, own}}) {
        Reports reports;
        {
            PinnedThreads pinned(cores);
            ASSERT_TRUE(open(device("fakescan"), reports));
        }
        const auto helpers = sessionHelpers();
        ASSERT_EQ(helpers.size(), 1u);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(helpers.front())), niceness)
            << CPU_COUNT(&cores) << " usable cores";
        EXPECT_EQ(errno, 0);
        device("fakescan").requestCloseSession();
        ASSERT_TRUE(loop.runUntil([&] { return reports.closed > 0 && sessionHelpers().empty(); }, eventWait));
    }
}

struct FaultCase {
    const char* name;
    const char* backend;
    int pagesBefore;   // whole pages delivered before the fault
    const char* line;  // the start of the log line about the helper
    const char* error; // what the device reports
    // The rows of the page the fault cuts that arrive: every row read before it (-1: not checked;
    // the rows of a read that crashes or freezes the whole helper go with it).
    std::int64_t rowsCut = -1;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class SessionFaults : public Sessions, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SessionFaults, TheHelperIsEndedThePagesBeforeStayAndTheNextSessionStartsAfresh) {
    const FaultCase& c = GetParam();
    startBrowser();
    ScannerDevice& d = device(c.backend);
    Reports reports;
    ASSERT_TRUE(open(d, reports));
    auto helpers = sessionHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    startFeederScan(d, reports);
    if (std::string(c.backend) == "hangcancel") {
        // Its rows come slowly now; the cancel is what never returns.
        ASSERT_TRUE(loop.runUntil([&] { return marked("hangcancel slow"); }, eventWait));
        d.cancelScan();
    }
    ASSERT_TRUE(loop.runUntil([&] { return reports.completed > 0; }, eventWait));
    ASSERT_TRUE(reports.scanError);
    EXPECT_EQ(reports.scanError->description, c.error);
    EXPECT_EQ(reports.wholePages(), c.pagesBefore);
    if (c.rowsCut >= 0) {
        EXPECT_EQ(reports.rowsOfPage(c.pagesBefore), c.rowsCut);
    }
    expectTheFakesRows(reports);
    EXPECT_TRUE(loop.runUntil([&] { return reports.closed > 0; }, eventWait))
        << "the session ended by itself";
    EXPECT_FALSE(d.hasOpenSession());
    EXPECT_TRUE(logged(std::string(c.line))) << testing::logMessages(log->file()).back();
    EXPECT_TRUE(logged("Помощната програма на скенера Fake") || logged("Скенерът Fake"));
    auto lines = messages();
    EXPECT_NE(lines.back().find("(pid " + std::to_string(helpers.front()) + ")"), std::string::npos)
        << lines.back();
    EXPECT_TRUE(sessionHelpers().empty());

    // A new session, a new helper.
    Reports again;
    ASSERT_TRUE(open(d, again));
    auto fresh = sessionHelpers();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh.front(), helpers.front());
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SessionFaults,
    ::testing::Values(
        FaultCase{"HangInStart", "hangstart", 0,
                  "Скенерът Fake Hang Start (hangstart:hangstart-0) не отговори до 1 s при старта",
                  "Скенерът спря да отговаря"},
        // The rows read before the read that never returns still go out: half the page (the fake's
        // page is 1169 rows at its defaults).
        FaultCase{"HangMidPage", "hangread", 2,
                  "Скенерът Fake Hang Read (hangread:hangread-0) не отговори до 1 s при четенето",
                  "Скенерът спря да отговаря", 1169 / 2},
        FaultCase{"HangInCancel", "hangcancel", 2,
                  "Скенерът Fake Hang Cancel (hangcancel:hangcancel-0) не отговори до 0.5 s при спирането",
                  "Скенерът спря да отговаря"},
        // The jam is what the device said before its stop hung: it stays the scan's error.
        FaultCase{"JamThenHangInCancel", "jamhang", 2,
                  "Скенерът Fake Jam Hang (jamhang:jamhang-0) не отговори до 0.5 s при спирането",
                  "Document feeder jammed", 1169 / 2},
        FaultCase{"ProcessDeadlocks", "freeze", 2,
                  "Скенерът Fake Freeze (freeze:freeze-0) не отговори до 1 s при четенето",
                  "Скенерът спря да отговаря"},
        FaultCase{"CrashMidPage", "crashread", 2,
                  "Помощната програма на скенера Fake Crash Read (crashread:crashread-0) (pid ",
                  "Драйверът на скенера спря неочаквано"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sessions, AnOpenThatHangsIsEndedAndReportedAsAnError) {
    startBrowser();
    Reports reports;
    EXPECT_FALSE(open(device("hangopen"), reports));
    ASSERT_TRUE(reports.openError);
    EXPECT_EQ(reports.openError->description, "Скенерът спря да отговаря");
    EXPECT_TRUE(logged("Скенерът Fake Hang Open (hangopen:hangopen-0) не отговори до 1 s при отварянето"));
    EXPECT_TRUE(sessionHelpers().empty());
}

TEST_F(Sessions, AnOpenClosedWhileItHangsEndsItsHelperAtOnce) {
    settings.sessionLimits.open = 1h;
    startBrowser();
    ScannerDevice& d = device("hangopen");
    Reports reports;
    d.setDelegate(&reports);
    d.requestOpenSession();
    ASSERT_TRUE(loop.runUntil([&] { return marked("hangopen open"); }, eventWait));
    d.requestCloseSession();
    ASSERT_TRUE(loop.runUntil([&] { return reports.closed > 0 && sessionHelpers().empty(); }, eventWait));
    EXPECT_EQ(reports.opened, 0) << "the open that was given up answers nobody";
    EXPECT_FALSE(logged("Скенерът Fake Hang Open (hangopen:hangopen-0) не отговори"));
    EXPECT_TRUE(
        logged("Сесията със скенера Fake Hang Open (hangopen:hangopen-0) се затваря, докато се отваря"));
}

TEST_F(Sessions, AHungDeviceHoldsBackNoOtherAndTheirGoingWaitsOnNoBackend) {
    settings.sessionLimits.open = 1h;
    settings.sessionLimits.band = 1h;
    startBrowser();
    // One device hangs mid-page, another in its open.
    Reports hung;
    ASSERT_TRUE(open(device("hangread"), hung));
    startFeederScan(device("hangread"), hung);
    ASSERT_TRUE(loop.runUntil([&] { return marked("hangread read"); }, eventWait));
    Reports opening;
    device("hangopen").setDelegate(&opening);
    device("hangopen").requestOpenSession();
    ASSERT_TRUE(loop.runUntil([&] { return marked("hangopen open"); }, eventWait));

    Reports working;
    ASSERT_TRUE(open(device("fakescan"), working));
    startFeederScan(device("fakescan"), working);
    ASSERT_TRUE(loop.runUntil([&] { return working.completed > 0; }, eventWait));
    EXPECT_FALSE(working.scanError);
    EXPECT_EQ(working.wholePages(), 3);
    EXPECT_EQ(hung.completed, 0);
    EXPECT_EQ(hung.wholePages(), 2);

    // The devices go (the agent quits): each waits for its session at most the quit limit.
    found.added.clear();
    auto before = std::chrono::steady_clock::now();
    browser.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(sessionHelpers().empty());
}

} // namespace
} // namespace mscan
