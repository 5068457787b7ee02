// The scan API over backends that hang or crash in the middle of a scan: the service goes on
// answering, the scan ends with the pages before the fault (the one cut short among them, with the
// rows it got, as with any device error) and the reason in its summary, and the next scan starts a
// new session helper. A new scan ends a start that hangs in the scanner's open at once. A page no
// agent can hold ends its scan with the pages before it.
#include "scanner/device/band_data.h"
#include "tests/fakes/child_processes.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/folder_wake_up.h"
#include "tests/fakes/log_messages.h"
#include "tests/scanner/api_fixture.h"

#include <fstream>
#include <gmock/gmock.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

// Limits short enough that a helper which hangs is ended within a test's patience.
SaneSettings shortLimits() {
    SaneSettings sane;
    sane.sessionLimits.open = 1s;
    sane.sessionLimits.start = 1s;
    sane.sessionLimits.band = 1s;
    sane.sessionLimits.cancel = 500ms;
    return sane;
}

class HelperFaults : public ScanApi {
protected:
    void startWith(const std::string& backends, const SaneSettings& sane = shortLimits()) {
        startUnlisted(backends, sane);
        ASSERT_NE(get("/devicelist").body, "[]");
    }
    // Without the page's first listing, which waits for every scanner to open: once discovery has
    // found the scanners.
    void startUnlisted(const std::string& backends, const SaneSettings& sane) {
        const char* libraries = getenv("LD_LIBRARY_PATH");
        std::string path =
            std::string(MSCAN_FAKE_BACKEND_DIR) + (libraries ? std::string(":") + libraries : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        start(backends, {}, sane);
        ASSERT_TRUE(waitForLog("Скенери: местните са изброени"));
    }
};

TEST_F(HelperFaults, AScanThatHangsMidPageEndsWithItsPagesWhileTheServiceAnswers) {
    startWith("hangread\nfakescan\n");
    EXPECT_EQ(get("/scan?source=0&format=png&pixeltype=1&resolution=75").body, "ok");
    for (int page = 1; page <= 2; ++page) {
        auto r = get("/next");
        EXPECT_EQ(r.body.substr(0, 5), "\"iVBO") << "page " << page << ": " << r.body.substr(0, 40);
    }
    // The third page hangs halfway; meanwhile the service answers at once.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/status").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    auto third = get("/next").body;
    auto cut = base64::decode(third.substr(1, third.size() - 2));
    ASSERT_TRUE(cut) << third.substr(0, 40);
    ASSERT_TRUE(pictureOf(*cut));
    EXPECT_EQ(pictureOf(*cut)->height, 876 / 2) << "the page cut short has the rows that came";
    EXPECT_EQ(get("/next").body, "0");
    EXPECT_THAT(
        backend_->lastScanText(),
        ::testing::EndsWith(", Fake Hang Read: 3 страници - грешка от скенера: Скенерът спря да отговаря."));
    EXPECT_TRUE(waitForLog("Скенерът Fake Hang Read (hangread:hangread-0) не отговори до 1 s при четенето - "
                           "помощната му програма (pid "));
    EXPECT_TRUE(waitForLog("Край на сканирането: грешка от скенера: Скенерът спря да отговаря, страници 3."));

    // The other scanner scans at once, and the one that hung scans again in a new helper.
    EXPECT_EQ(get("/scan?source=1&format=jpg&pixeltype=1&resolution=75").body, "ok");
    EXPECT_EQ(allPages().size(), 3u);
    EXPECT_EQ(get("/scan?source=0&format=png&pixeltype=1&resolution=75").body, "ok");
    EXPECT_EQ(allPages().size(), 3u);
}

struct FaultCase {
    const char* name;
    const char* backend;
    std::size_t pages;   // handed out before the "0": the whole ones and the one cut short
    const char* summary; // how lastScanText ends
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class HelperFaultTable : public HelperFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HelperFaultTable, TheScanEndsWithItsPagesAndTheServiceAnswersMeanwhile) {
    startWith(std::string(GetParam().backend) + "\n");
    auto scan = send("/scan?source=0&format=jpg&pixeltype=1&resolution=75");
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/status").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(answer(scan).body, "ok");
    EXPECT_EQ(allPages().size(), GetParam().pages);
    // The summary is written with the end line, just after the last "/next" learns of the end.
    ASSERT_TRUE(waitForLog("Край на сканирането: "));
    EXPECT_THAT(backend_->lastScanText(), ::testing::EndsWith(GetParam().summary));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, HelperFaultTable,
    ::testing::Values(FaultCase{"HangInOpen", "hangopen", 0, ": 0 страници - сканирането не тръгна."},
                      FaultCase{"HangInStart", "hangstart", 0,
                                ": 0 страници - грешка от скенера: Скенерът спря да отговаря."},
                      FaultCase{"ProcessDeadlocks", "freeze", 3,
                                ": 3 страници - грешка от скенера: Скенерът спря да отговаря."},
                      FaultCase{"CrashMidPage", "crashread", 3,
                                ": 3 страници - грешка от скенера: Драйверът на скенера спря неочаквано."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a scanner stuck in its open ---

// A scan of another scanner does not wait for a start that hangs in sane_open: the new request ends
// that start at once, as it ends a running scan, with the agent's own timings (a minute to open).
TEST_F(HelperFaults, ANewScanEndsAStartStuckInOpeningAtOnce) {
    FolderWakeUp marksWakeUp(main_, dir_ / "marks");
    auto marks = dir_ / "marks" / "faults";
    setenv("MSCAN_FAKE_FAULT_MARK", marks.c_str(), 1);
    startUnlisted("hangopen\nfakescan\n", SaneSettings{});
    auto stuck = send("/scan?source=0&format=png&pixeltype=1&resolution=75");
    ASSERT_TRUE(main_.runUntil([&] { return testFile::text(marks).value_or("") == "hangopen open\n"; }, 10s));
    auto helper = std::filesystem::path(MSCAN_SESSION_HELPER).filename().string();
    ASSERT_EQ(childProcesses(helper).size(), 1u) << "the helper stuck in sane_open";

    auto asked = std::chrono::steady_clock::now();
    auto second = send("/scan?source=1&format=png&pixeltype=1&resolution=75");
    ASSERT_EQ(answer(second, 10s).body, "ok") << "the second scan waits for the stuck start";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the second scan waited for the stuck start";
    EXPECT_EQ(answer(stuck, 1s).body, "ok");
    EXPECT_TRUE(waitForLog("Нова заявка прекъсва сканирането на Fake Hang Open."));
    EXPECT_TRUE(waitForLog("Сесията със скенера Fake Hang Open (hangopen:hangopen-0) се затваря, докато се "
                           "отваря - отварянето се прекъсва."));
    EXPECT_EQ(allPages().size(), 3u);
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 3."));
    auto helpers = childProcesses(helper);
    EXPECT_TRUE(std::none_of(helpers.begin(), helpers.end(), [](const auto& child) {
        return child.second == std::vector<std::string>{"hangopen"};
    })) << "the stuck helper still runs";
    EXPECT_THAT(backend_->lastScanText(), ::testing::EndsWith(", Fake Scanner: 3 страници - успех."));
    unsetenv("MSCAN_FAKE_FAULT_MARK");
}

// --- pages no agent can hold ---

// The agent's resident size, at its peak since the last resetPeak(), in bytes.
std::int64_t peakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What the agent may grow by while it scans a page that passes the limit: the largest page, and the
// bands on their way to it.
constexpr std::int64_t allowedGrowth = maxPageBytes + (std::int64_t{256} << 20);

struct OversizedCase {
    const char* name;
    const char* backend;
    const char* model;
    bool pageBegun; // the agent began the page before it grew too large
};

void PrintTo(const OversizedCase& c, std::ostream* out) {
    *out << c.name;
}

class OversizedPage : public HelperFaults, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedPage, EndsTheScanWithThePagesBeforeItAndTheAgentLives) {
    const auto& c = GetParam();
    startWith(std::string(c.backend) + "\nfakescan\n");
    resetPeak();
    const std::int64_t before = peakResident();
    EXPECT_EQ(get("/scan?source=0&format=png&pixeltype=1&resolution=75").body, "ok");
    std::int64_t growth = 0;
    // Watched as the bands come, so that an agent that keeps every row fails here, not at the end
    // of the computer's memory.
    ASSERT_TRUE(main_.runUntil(
        [&] {
            growth = peakResident() - before;
            return growth > allowedGrowth || !backend_->busy();
        },
        60s));
    ASSERT_LE(growth, allowedGrowth) << "the agent grew by " << (growth >> 20) << " MiB";
    EXPECT_EQ(allPages().size(), 2u) << "the pages before the one too large";
    std::string model = c.model;
    EXPECT_THAT(backend_->lastScanText(),
                ::testing::EndsWith(", Fake " + model +
                                    ": 2 страници - грешка от скенера: Страницата е "
                                    "по-голяма от 2048 MB."));
    EXPECT_TRUE(waitForLog("Скенерът Fake " + model + " (" + c.backend + ":" + c.backend +
                           "-0) подаде страница, по-голяма от 2048 MB - помощната му програма (pid "));
    EXPECT_TRUE(
        waitForLog("Край на сканирането: грешка от скенера: Страницата е по-голяма от 2048 MB, страници 2."));
    auto log = text::join(logMessages(log_.file()), "\n");
    EXPECT_EQ(log.find("Страница 3: по-голяма от 2048 MB - пропуска се.") != std::string::npos, c.pageBegun)
        << log;

    // The other scanner scans at once.
    EXPECT_EQ(get("/scan?source=1&format=jpg&pixeltype=1&resolution=75").body, "ok");
    EXPECT_EQ(allPages().size(), 3u);
    EXPECT_THAT(backend_->lastScanText(), ::testing::EndsWith(", Fake Scanner: 3 страници - успех."));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, OversizedPage,
    ::testing::Values(OversizedCase{"EndlessPageOfUnknownHeight", "endless", "Endless Page", true},
                      OversizedCase{"PageAnnouncedTooLarge", "hugepage", "Huge Page", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mscan::testing
