// The scan API end to end over SANE's test backend: the routes of the service, the back-end, the
// SANE device layer and the encoders, with the requests a web page sends.
#include "tests/fakes/log_messages.h"
#include "tests/fakes/sane_test_backend.h"
#include "tests/scanner/api_fixture.h"

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

std::string testConf(const std::string& extra) {
    return "number_of_devices 2\ngeometry_min 0.0\ngeometry_max 300.0\ngeometry_quant 1.0\n" + extra;
}

class SaneApi : public ScanApi {
protected:
    void start(const std::string& conf) {
        keepTestBackendLoaded();
        SaneSettings sane; // the production timings, with discovery through the probe helper
        // Should the test backend's reader still die holding an allocator lock (the helper lets it
        // settle before a cancel), the scan ends with an error after this, not the production limits.
        sane.sessionLimits.start = sane.sessionLimits.band = 10s;
        ScanApi::start("test\n", {{"test.conf", conf}}, sane);
    }
    // What a page asks first: the list, which waits for discovery; a scan does not.
    void listScanners() { ASSERT_NE(get("/devicelist").body, "[]"); }
};

TEST_F(SaneApi, DeviceListNamesBothTestScannersWithTheirResolutions) {
    start(testConf(""));
    auto r = get("/devicelist");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"([["0","Noname frontend-tester","75,100,150,200,300,600,1200"],)"
                      R"(["1","Noname frontend-tester","75,100,150,200,300,600,1200"]])");
}

TEST_F(SaneApi, ColourJpegAt300DpiHasTheSizeOfTheScanArea) {
    start(testConf(""));
    listScanners();
    EXPECT_EQ(get("/scan?source=0&format=jpg&pixeltype=2&resolution=300").body, "ok");
    auto first = get("/next");
    auto bytes = base64::decode(first.body.substr(1, first.body.size() - 2));
    ASSERT_TRUE(bytes);
    auto picture = pictureOf(*bytes);
    ASSERT_TRUE(picture) << first.body.substr(0, 200);
    // The feeder's A4 area, 210 x 297 mm, at 300 dpi.
    EXPECT_NEAR(picture->width, 2480, 1);
    EXPECT_NEAR(picture->height, 3508, 1);
    EXPECT_FALSE(picture->grey);
}

TEST_F(SaneApi, FeederScanGivesTenGreyPagesThenZero) {
    start(testConf(""));
    listScanners();
    EXPECT_EQ(get("/scan?source=1&format=png&pixeltype=1&resolution=75").body, "ok");
    auto pages = allPages();
    ASSERT_EQ(pages.size(), 10u);
    for (const auto& page : pages) {
        auto picture = pictureOf(page);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(picture->grey);
        EXPECT_NEAR(picture->width, 620, 1); // 210 mm at 75 dpi
    }
    EXPECT_EQ(get("/next").body, "0");
    EXPECT_EQ(get("/next").body, "0");
}

TEST_F(SaneApi, DeviceListDuringAScanAnswersAtOnceWithoutASession) {
    // Every read of the scan waits, so the scan outlasts the listing by far.
    start(testConf("read-delay true\nread-delay-duration 200000\n"));
    auto before = get("/devicelist").body;
    EXPECT_EQ(get("/scan?source=0&format=png&pixeltype=1&resolution=150").body, "ok");
    ASSERT_TRUE(backend_->busy());
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/devicelist", 10s).body, before);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(backend_->busy());
}

// A4 at 75 dpi, the feeder's area.
constexpr int a4Width = 620, a4Height = 877;

// Every page whole and of the latest request: colour where the request before it scanned grey.
void expectWholeColourPages(const std::vector<std::vector<std::uint8_t>>& pages) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        auto picture = pictureOf(pages[i]);
        ASSERT_TRUE(picture) << i;
        EXPECT_FALSE(picture->grey) << "page " << i + 1 << " is of the earlier scan";
        EXPECT_NEAR(picture->width, a4Width, 1) << i;
        EXPECT_NEAR(picture->height, a4Height, 1) << "page " << i + 1 << " is not whole";
    }
}

// Reads slow enough that a feeder run lasts a few seconds, so that the next request meets it.
const std::string slowReads = "read-delay true\nread-delay-duration 10000\n";
const std::string greyFeeder = "/scan?source=1&format=png&pixeltype=1&resolution=75";
const std::string colourFeeder = "/scan?source=1&format=png&pixeltype=2&resolution=75";

TEST_F(SaneApi, SecondScanWhileTheFeederRunsHandsOutOnlyItsOwnPages) {
    start(testConf(slowReads));
    listScanners();
    EXPECT_EQ(get(greyFeeder).body, "ok");
    auto first = get("/next").body;
    ASSERT_NE(first, "0");
    EXPECT_EQ(get(colourFeeder).body, "ok");
    auto pages = allPages();
    EXPECT_FALSE(pages.empty());
    expectWholeColourPages(pages);
    EXPECT_EQ(get("/next").body, "0");
    // The end line follows the "0": the scan is over for "/next" first.
    EXPECT_TRUE(waitForLog("Край на сканирането: успех, страници " + std::to_string(pages.size()) + "."))
        << text::join(logMessages(log_.file()), "\n");
    auto messages = logMessages(log_.file());
    auto ends = std::count_if(messages.begin(), messages.end(),
                              [](const std::string& m) { return m.starts_with("Край на сканирането"); });
    EXPECT_EQ(ends, 1) << text::join(messages, "\n");
}

// A triple click: the last request scans, the others end cleanly, and the scanner works afterwards.
TEST_F(SaneApi, ThreeScansAtOnceThenANormalScan) {
    start(testConf(slowReads));
    listScanners();
    std::vector<std::shared_ptr<MemoryConnection>> clicks;
    for (int i = 0; i < 3; ++i)
        clicks.push_back(send(colourFeeder));
    for (auto& click : clicks)
        EXPECT_EQ(answer(click).body, "ok");
    auto pages = allPages();
    EXPECT_FALSE(pages.empty());
    expectWholeColourPages(pages);

    EXPECT_EQ(get(colourFeeder).body, "ok");
    pages = allPages();
    EXPECT_FALSE(pages.empty()) << text::join(logMessages(log_.file()), "\n");
    expectWholeColourPages(pages);
    auto log = text::join(logMessages(log_.file()), "\n");
    EXPECT_EQ(log.find("Скенерът не отговори до 60 s"), std::string::npos) << log;
}

} // namespace
} // namespace mscan::testing
