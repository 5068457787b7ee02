// The scan API over backends that hang or crash in the middle of a scan: the service goes on
// answering, the scan ends with the pages before the fault (the one cut short among them, with the
// rows it got, as with any device error) and the reason in its summary, and the next scan starts a
// new session helper.
#include "tests/fakes/log_messages.h"
#include "tests/scanner/api_fixture.h"

#include <gmock/gmock.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

class HelperFaults : public ScanApi {
protected:
    void startWith(const std::string& backends) {
        const char* libraries = getenv("LD_LIBRARY_PATH");
        std::string path =
            std::string(MSCAN_FAKE_BACKEND_DIR) + (libraries ? std::string(":") + libraries : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        SaneSettings sane;
        sane.sessionLimits.open = 1s;
        sane.sessionLimits.start = 1s;
        sane.sessionLimits.band = 1s;
        sane.sessionLimits.cancel = 500ms;
        start(backends, {}, sane);
        ASSERT_NE(get("/devicelist").body, "[]");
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

} // namespace
} // namespace mscan::testing
