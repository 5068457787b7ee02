// The SANE device layer against SANE's own `test` backend, through a config folder of this test's
// own; `scanimage` on the same folder is the reference for the pixels.

#include "base/process.h"
#include "base/run_loop.h"
#include "scanner/sane/sane_api.h"
#include "scanner/sane/sane_browser.h"
#include "tests/fakes/kept_band.h"
#include "tests/fakes/sane_test_backend.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Requests return before their answer is known: the answer comes as a delegate call while the loop
// runs. So a test sends a request, then runs the loop until the matching counter has moved. This
// limit matters only when an answer never comes, so raising it does not slow a passing test.
constexpr auto eventWait = 30s; // an upper bound only: every wait ends on its event

// The test backend's settings, with the geometry raised to 300 mm so that an A4 page fits.
constexpr const char* testConf = R"(number_of_devices 2
mode Gray
depth 8
hand-scanner false
three-pass false
three-pass-order RGB
resolution_min 1.0
resolution_max 1200.0
resolution_quant 1.0
resolution 50.0
test-picture "Solid black"
invert-endianess false
read-limit false
read-limit-size 1
read-delay false
read-delay-duration 1000
read-status-code "Default"
fuzzy-parameters false
ppl-loss 0
non-blocking false
select-fd false
enable-test-options false
geometry_min 0.0
geometry_max 300.0
geometry_quant 1.0
tl_x 0.0
tl_y 0.0
br_x 80.0
br_y 100.0
)";

// Keeps what a device reports. Each kind of report has a counter that only rises, so a caller
// notes it before a request and waits for it to pass that mark; a report from an earlier request
// then cannot end the wait.
struct DeviceEvents final : ScannerDeviceDelegate {
    int opened = 0, closed = 0, unitReports = 0, completed = 0, previews = 0, sets = 0;
    // Each holds the outcome of the latest report of its kind. A success overwrites an earlier
    // error with an empty value, so read it after the matching counter has moved and before the
    // next request.
    OptionalError openError, unitError, scanError, previewError;
    std::vector<BandData> bands;
    OptionSetResult setResult;

    void deviceDidOpenSession(ScannerDevice&, const OptionalError& e) override {
        ++opened;
        openError = e;
    }
    void deviceDidCloseSession(ScannerDevice&, const OptionalError&) override { ++closed; }
    void didSelectFunctionalUnit(ScannerDevice&, const FunctionalUnit&, const OptionalError& e) override {
        ++unitReports;
        unitError = e;
    }
    // Told after each band is kept.
    std::function<void()> afterBand;

    void didScanToBandData(ScannerDevice&, const BandData& band) override {
        // The bands are read by pagesOf long after this call has returned, so they are stored
        // through keptBand and not as they were handed in.
        bands.push_back(testing::keptBand(band));
        // Called after the band is stored, so the callback already counts it: at the first band of
        // a scan bands.size() is 1, which the handover test relies on.
        if (afterBand) afterBand();
    }
    void didCompleteScan(ScannerDevice&, const OptionalError& e) override {
        ++completed;
        scanError = e;
    }
    // Counted apart from completed, so a test can tell a preview's end from a scan's. The bands of
    // both go into the same list.
    void didCompletePreview(ScannerDevice&, const OptionalError& e) override {
        ++previews;
        previewError = e;
    }
    void didSetOption(ScannerDevice&, const OptionSetResult& r) override {
        ++sets;
        setResult = r;
    }
};

// Records what the browser finds. The entries of added and moreComing run in parallel:
// moreComing[i] is the flag that came with added[i].
struct BrowserEvents final : DeviceBrowserDelegate {
    std::vector<std::shared_ptr<ScannerDevice>> added;
    std::vector<bool> moreComing;
    int enumerated = 0;
    std::size_t addedWhenEnumerated = 0;

    void didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& d, bool more) override {
        added.push_back(d);
        moreComing.push_back(more);
    }
    void didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>&, bool) override {}
    void deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) override {
        // Only the first enumeration notes the count. The browser rescans, and a later pass would
        // otherwise overwrite the number that shows whether the devices came before the first end.
        if (enumerated++ == 0) addedWhenEnumerated = added.size();
    }
};

// One page as its bands form it: rows placed at their start rows.
struct Page {
    // The page's first band, kept for its format fields. Its own row count covers that band alone;
    // the page's extent is in rows.
    BandData format;
    std::vector<std::uint8_t> bytes;
    // The end of the furthest row placed, not a tally of rows received: a missing band in the
    // middle would show as zero bytes in the page, not as a smaller number here.
    std::int64_t rows = 0;
};

// Joins bands into pages. Bands must be given page after page, and the first one must start at row
// 0, because every other band is added to the last page begun.
std::vector<Page> pagesOf(const std::vector<BandData>& bands) {
    std::vector<Page> pages;
    for (const auto& band : bands) {
        EXPECT_TRUE(band.dataBuffer);
        EXPECT_EQ(band.dataBuffer->size(), static_cast<std::size_t>(band.dataNumRows * band.bytesPerRow))
            << "a band holds whole rows";
        // Start row 0 is the only sign of a new page, so a feeder run of ten pages has ten such
        // bands, and a three-pass colour page must still have just one.
        if (band.dataStartRow == 0) pages.push_back({band, {}, 0});
        Page& page = pages.back();
        // With rows of 7440 bytes, a band that starts at row 10 is placed at byte 74400.
        std::size_t offset = static_cast<std::size_t>(band.dataStartRow * band.bytesPerRow);
        // The page only grows, so a band that arrives for rows already covered is written over
        // them and does not cut off what follows.
        if (page.bytes.size() < offset + band.dataBuffer->size())
            page.bytes.resize(offset + band.dataBuffer->size());
        std::copy(band.dataBuffer->begin(), band.dataBuffer->end(),
                  page.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        page.rows = std::max(page.rows, band.dataStartRow + band.dataNumRows);
    }
    return pages;
}

// The config folder is made once for the suite, while each test gets its own loop, browser and
// event records. A test therefore starts with all counters at zero and two closed devices.
class SaneDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mscan::testing::keepTestBackendLoaded();
        // The process id in the name keeps runs that go on at the same time out of each other's
        // folder.
        configDir() = fs::temp_directory_path() / ("mscan-sane-" + std::to_string(getpid()));
        fs::create_directories(configDir());
        // Names the test backend as the only one for SANE to load, so scanners attached to the
        // machine cannot change the device count. The stream is a temporary, so the file is
        // written and closed by the end of the statement.
        std::ofstream(configDir() / "dll.conf") << "test\n";
        std::ofstream(configDir() / "test.conf") << testConf;
        // Read by sane_init, which runs when a browser is made.
        setenv("SANE_CONFIG_DIR", configDir().c_str(), 1);
    }
    // Takes the reference page written by scanimage with it, as that lies in the same folder.
    static void TearDownTestSuite() { fs::remove_all(configDir()); }
    static fs::path& configDir() {
        // Made at first use and handed out by reference, which lets SetUpTestSuite assign the path
        // that later calls read.
        static fs::path dir;
        return dir;
    }

    void SetUp() override {
        // Short enough that the discovery test sees further passes within its 300 ms.
        settings.rescanInterval = 100ms;
        settings.probeHelper = MSCAN_PROBE_HELPER;
        settings.sessionHelper = MSCAN_SESSION_HELPER;
        // Should the test backend's reader still die holding an allocator lock (the helper lets it
        // settle before a cancel), the scan ends with an error after this, not the production limits.
        settings.sessionLimits.start = settings.sessionLimits.band = 10s;
        browser = std::make_unique<SaneBrowser>(loop, settings);
        // Set before start, so that no report of the first pass can go by without a delegate.
        browser->setDelegate(&found);
        browser->start();
        ASSERT_TRUE(loop.runUntil([&] { return found.enumerated > 0; }, eventWait));
        // Fatal, because the tests go on to index this list. The two come from number_of_devices
        // in the backend's settings.
        ASSERT_EQ(found.added.size(), 2u);
    }

    ScannerDevice& device(std::size_t i = 0) { return *found.added.at(i); }

    // Opens a session and leaves the device ready for a scan. It points the delegate at events, so
    // a test that wants another delegate must set it afterwards.
    void open(ScannerDevice& d) {
        d.setDelegate(&events);
        int before = events.unitReports;
        d.requestOpenSession();
        // Waits for the unit report and not for the open report, since the tests use the selected
        // unit straight away. A failed open brings no unit, so its error ends the wait as well.
        ASSERT_TRUE(
            loop.runUntil([&] { return events.unitReports > before || events.openError; }, eventWait));
        ASSERT_FALSE(events.openError) << events.openError->description;
        ASSERT_TRUE(d.hasOpenSession());
        // Bands are delivered only in this mode. A test of the other mode has to switch after
        // open, or this line undoes its choice.
        d.setTransferMode(TransferMode::memoryBased);
    }
    void close(ScannerDevice& d) {
        int before = events.closed;
        d.requestCloseSession();
        ASSERT_TRUE(loop.runUntil([&] { return events.closed > before; }, eventWait));
    }
    // For units the device has: a refusal fails the test here. The test of a refused unit sends
    // the request itself.
    void select(ScannerDevice& d, FunctionalUnitType type) {
        int before = events.unitReports;
        d.requestSelectFunctionalUnit(type);
        ASSERT_TRUE(loop.runUntil([&] { return events.unitReports > before; }, eventWait));
        ASSERT_FALSE(events.unitError);
        ASSERT_EQ(d.selectedFunctionalUnit()->type, type);
    }
    // Sets one option and returns the device's answer, error included, so that tests can also
    // check refusals.
    OptionSetResult set(ScannerDevice& d, const std::string& name, const OptionValue& value) {
        int before = events.sets;
        d.requestSetOption(name, value);
        // The fatal ASSERT macros work only in functions that return void, hence EXPECT. After a
        // timeout the test has already failed and the result returned is the one from the set
        // before.
        EXPECT_TRUE(loop.runUntil([&] { return events.sets > before; }, eventWait));
        return events.setResult;
    }
    // Scans with the selected unit; the bands are in events.bands.
    void scan(ScannerDevice& d) {
        // Leaves only this scan's bands in the list; pagesOf would otherwise count the pages of an
        // earlier scan too.
        events.bands.clear();
        int before = events.completed;
        d.requestScan();
        // A scan that fails also completes, so this wait says nothing about success. Callers look
        // at scanError themselves.
        ASSERT_TRUE(loop.runUntil([&] { return events.completed > before; }, eventWait));
    }
    // A device left busy by a scan refuses the next scan; one left open refuses the next open.
    void expectUsableAgain(ScannerDevice& d) {
        set(d, "read-return-value", std::string("Default"));
        set(d, "read-delay", false);
        // The two sets above undo a forced read status and a read delay left by the calling test;
        // with either in place the scan below would fail or crawl.
        ASSERT_NE(d.selectedFunctionalUnit(), nullptr) << "the session is gone";
        FunctionalUnit& unit = *d.selectedFunctionalUnit();
        // Resolution, type and depth are all set again because the caller may have left others,
        // such as 300 dpi colour. At 10 dpi the page is tiny.
        unit.resolution = 10;
        unit.pixelDataType = PixelDataType::gray;
        unit.bitDepth = 8;
        scan(d);
        EXPECT_FALSE(events.scanError) << events.scanError->description;
        close(d);
        open(d);
        // The session ends closed, so tests that finish with this check do not close the device
        // themselves.
        close(d);
    }

    // What scanimage writes for the same options on test:0, without the PNM header: the rows as
    // they came from the device, padding included.
    std::vector<std::uint8_t> reference(const std::vector<std::string>& options) {
        fs::path out = configDir() / "reference.pnm";
        // test:0 is the counterpart of device(0), so comparisons must scan that device. Options
        // left out here take the backend's configured defaults, and the test's own session must
        // then leave them alone too.
        std::vector<std::string> args{"-d", "test:0", "--format=pnm", "-o", out.string()};
        args.insert(args.end(), options.begin(), options.end());
        // scanimage now and then hangs on its way out after a large page, with the file complete;
        // a complete file counts whatever its exit.
        process::Options limit;
        limit.timeout = 5s;
        auto result = process::run("/usr/bin/scanimage", args, limit);
        std::ifstream in(out, std::ios::binary);
        std::string magic, comment;
        std::int64_t width = 0, height = 0, maxValue = 1;
        std::getline(in, magic);
        // scanimage puts a comment line between the magic number and the size; it has to be taken
        // off before the numbers can be read.
        std::getline(in, comment);
        in >> width >> height;
        // A P4 bitmap has no maximum value in its header. Reading one would eat into the pixels,
        // so maxValue stays at 1 there.
        if (magic != "P4") in >> maxValue;
        // Exactly one whitespace byte parts the header from the pixels. Left in, it would shift
        // every byte of the comparison by one.
        in.get();
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        // No header at all: scanimage met the test backend's reader fault before the first row (the
        // fault this executable's label is retried for), not a difference in the pixels.
        EXPECT_TRUE(magic == "P4" || magic == "P5" || magic == "P6")
            << "scanimage wrote no page (" << (result.timedOut ? "hung" : "ended") << ", status "
            << result.exitStatus << ")";
        std::int64_t samples = magic == "P6" ? 3 : 1;
        // P4 packs eight pixels to a byte and fills each row to a whole byte, so 157 pixels take
        // (157 + 7) / 8 = 20 bytes. In the other formats a sample takes two bytes once the maximum
        // exceeds 255.
        std::int64_t expected =
            magic == "P4" ? (width + 7) / 8 * height : width * height * samples * (maxValue > 255 ? 2 : 1);
        // A bad exit or a timeout is accepted only when all the pixels the header promises are
        // there.
        EXPECT_TRUE(result.exitStatus == 0 || static_cast<std::int64_t>(data.size()) >= expected)
            << "scanimage: " << result.exitStatus << " " << result.output;
        return data;
    }

    RunLoop loop;
    SaneSettings settings;
    BrowserEvents found;
    DeviceEvents events;
    // Declared last and so destroyed first: the browser uses the loop and reports to found, and
    // both must outlive it.
    std::unique_ptr<SaneBrowser> browser;
};

TEST_F(SaneDeviceTest, DiscoversBothTestDevicesBeforeEnumerationEnds) {
    EXPECT_EQ(found.addedWhenEnumerated, 2u);
    // The flag is false only on the last device of the pass, which tells a listener that the batch
    // is complete.
    EXPECT_EQ(found.moreComing, (std::vector<bool>{true, false}));
    for (auto& d : found.added) {
        EXPECT_EQ(d->name(), "Noname frontend-tester");
        EXPECT_EQ(d->transportType(), "virtual");
        EXPECT_FALSE(d->hasOpenSession());
        // Units are known only once a session is open, so before that the list is empty and the
        // selection is null.
        EXPECT_TRUE(d->availableFunctionalUnitTypes().empty());
        EXPECT_EQ(d->selectedFunctionalUnit(), nullptr);
    }
    EXPECT_EQ(browser->devices().size(), 2u);
    // Later passes find the same devices: nothing is added or removed.
    loop.runUntil([] { return false; }, 300ms);
    // The condition above never holds, so the loop runs for the full 300 ms, time for further
    // passes at the 100 ms interval.
    EXPECT_EQ(found.added.size(), 2u);
}

TEST_F(SaneDeviceTest, WithoutTheHelperEveryBackendIsListedInThisProcess) {
    // The old browser goes first because it still reports to found, which the next line empties.
    browser.reset();
    found = {};
    // An empty path turns the helper process off for listing. The session helper stays set.
    settings.probeHelper.clear();
    browser = std::make_unique<SaneBrowser>(loop, settings);
    browser->setDelegate(&found);
    browser->start();
    ASSERT_TRUE(loop.runUntil([&] { return found.enumerated > 0; }, eventWait));
    EXPECT_EQ(found.addedWhenEnumerated, 2u);
    // Shows that a device listed this way can also be opened.
    open(device(0));
    close(device(0));
}

TEST_F(SaneDeviceTest, UnitsDescribeWhatSaneOffers) {
    ScannerDevice& d = device(1);
    open(d);
    EXPECT_EQ(
        d.availableFunctionalUnitTypes(),
        (std::vector<FunctionalUnitType>{FunctionalUnitType::flatbed, FunctionalUnitType::documentFeeder}));
    // No unit has been selected by the test yet: opening the session alone selects the flatbed.
    const FunctionalUnit& glass = *d.selectedFunctionalUnit();
    EXPECT_EQ(glass.type, FunctionalUnitType::flatbed);
    EXPECT_FALSE(glass.isDocumentFeeder());
    EXPECT_EQ(glass.preferredResolutions, (std::set<int>{75, 100, 150, 200, 300, 600, 1200}));
    // The range 1 to 1200 in steps of 1 is spelled out as 1200 separate values; the preferred ones
    // above are a short choice from it.
    EXPECT_EQ(glass.supportedResolutions.size(), 1200u);
    EXPECT_EQ(glass.resolution, 50);
    EXPECT_EQ(glass.supportedPixelDataTypes,
              (std::set<PixelDataType>{PixelDataType::bw, PixelDataType::gray, PixelDataType::rgb}));
    EXPECT_EQ(glass.supportedBitDepths, (std::set<int>{1, 8, 16}));
    EXPECT_EQ(glass.pixelDataType, PixelDataType::gray);
    EXPECT_EQ(glass.bitDepth, 8);
    // Sizes are in inches while the backend works in millimetres: 300 mm is about 11.81 inches.
    // The physical size comes from the geometry limits, the scan area below from the configured
    // corners.
    EXPECT_NEAR(glass.physicalSize().width, 300 / 25.4, 1e-6);
    EXPECT_NEAR(glass.physicalSize().height, 300 / 25.4, 1e-6);
    EXPECT_NEAR(glass.scanArea().width, 80 / 25.4, 1e-6);
    EXPECT_NEAR(glass.scanArea().height, 100 / 25.4, 1e-6);

    select(d, FunctionalUnitType::documentFeeder);
    const FunctionalUnit& feeder = *d.selectedFunctionalUnit();
    ASSERT_TRUE(feeder.isDocumentFeeder());
    EXPECT_TRUE(feeder.feeder->documentLoaded); // the test backend has no paper sensor
    EXPECT_FALSE(feeder.feeder->hasDocumentSensor);
    EXPECT_TRUE(feeder.feeder->supportedDocumentTypes.count(DocumentType::a4));

    // A unit the device lacks is refused and the selection stays.
    int before = events.unitReports;
    // Sent directly because select() would fail the test on the expected error.
    d.requestSelectFunctionalUnit(FunctionalUnitType::negativeTransparency);
    ASSERT_TRUE(loop.runUntil([&] { return events.unitReports > before; }, eventWait));
    EXPECT_TRUE(events.unitError);
    EXPECT_EQ(d.selectedFunctionalUnit()->type, FunctionalUnitType::documentFeeder);
    close(d);
    EXPECT_FALSE(d.hasOpenSession());
}

TEST_F(SaneDeviceTest, FlatbedColourA4At300DpiMatchesScanimage) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "test-picture", std::string("Color pattern"));
    FunctionalUnit& unit = *d.selectedFunctionalUnit();
    // Set before the area, whose numbers are given in inches.
    unit.measurementUnit = MeasurementUnit::inches;
    unit.resolution = 300;
    unit.pixelDataType = PixelDataType::rgb;
    unit.bitDepth = 8;
    unit.setScanArea({0, 0, 210 / 25.4, 297 / 25.4});
    scan(d);
    ASSERT_FALSE(events.scanError) << events.scanError->description;
    auto pages = pagesOf(events.bands);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_GT(events.bands.size(), 1u) << "the page comes in bands";
    const BandData& f = pages[0].format;
    // Part pixels are dropped: 210 / 25.4 * 300 is 2480.3 and gives 2480, and 297 / 25.4 * 300 is
    // 3507.9 and gives 3507.
    EXPECT_EQ(f.fullImageWidth, 2480);
    EXPECT_EQ(f.fullImageHeight, 3507);
    EXPECT_EQ(f.bytesPerRow, 2480 * 3);
    EXPECT_EQ(f.numComponents, 3);
    EXPECT_EQ(f.bitsPerPixel, 24);
    EXPECT_EQ(f.pixelDataType, PixelDataType::rgb);
    EXPECT_FALSE(f.preview);
    EXPECT_EQ(pages[0].rows, 3507);
    auto expected = reference({"--mode", "Color", "--resolution", "300", "-l", "0", "-t", "0", "-x", "210",
                               "-y", "297", "--test-picture", "Color pattern"});
    EXPECT_TRUE(pages[0].bytes == expected) << "pixels differ from scanimage's";
    expectUsableAgain(d);
}

TEST_F(SaneDeviceTest, GreyAtEachDepthMatchesScanimage) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "test-picture", std::string("Color pattern"));
    // The same 157 pixels take 20 bytes at 1 bit, 157 at 8 bits and 314 at 16 bits. All three run
    // in one session, so each scan must also leave the device ready for the next.
    struct Case {
        PixelDataType type;
        int depth;
        std::int64_t bytesPerRow; // 157 pixels at 50 dpi over 80 mm
    } cases[] = {{PixelDataType::bw, 1, 20}, {PixelDataType::gray, 8, 157}, {PixelDataType::gray, 16, 314}};
    for (const auto& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        FunctionalUnit& unit = *d.selectedFunctionalUnit();
        unit.pixelDataType = c.type;
        unit.bitDepth = c.depth;
        unit.resolution = 50;
        scan(d);
        ASSERT_FALSE(events.scanError);
        auto pages = pagesOf(events.bands);
        ASSERT_EQ(pages.size(), 1u);
        const BandData& f = pages[0].format;
        EXPECT_EQ(f.bitsPerComponent, c.depth);
        EXPECT_EQ(f.bitsPerPixel, c.depth);
        EXPECT_EQ(f.numComponents, 1);
        EXPECT_EQ(f.pixelDataType, c.type);
        EXPECT_EQ(f.bytesPerRow, c.bytesPerRow);
        EXPECT_FALSE(f.isBigEndian); // host order on this machine
        // Black and white is grey at depth 1 for the backend, so one mode serves all cases.
        // Neither side sets an area, and both scan the configured 80 by 100 mm.
        auto expected = reference({"--mode", "Gray", "--depth", std::to_string(c.depth), "--resolution", "50",
                                   "--test-picture", "Color pattern"});
        if (c.depth == 16) {
            // scanimage writes 16-bit PNM samples big-endian; the bands carry host order.
            for (std::size_t i = 0; i + 1 < expected.size(); i += 2)
                std::swap(expected[i], expected[i + 1]);
        }
        EXPECT_TRUE(pages[0].bytes == expected) << "pixels differ from scanimage's";
    }
    close(d);
}

TEST_F(SaneDeviceTest, FeederRunGivesTenPagesAndANormalEnd) {
    ScannerDevice& d = device(0);
    open(d);
    select(d, FunctionalUnitType::documentFeeder);
    d.selectedFunctionalUnit()->resolution = 10;
    scan(d);
    // Running out of paper after at least one page is how a feeder run ends, so it is not reported
    // as an error. The next test covers a feeder that is empty from the start.
    EXPECT_FALSE(events.scanError) << events.scanError->description;
    auto pages = pagesOf(events.bands);
    ASSERT_EQ(pages.size(), 10u);
    for (const auto& page : pages)
        EXPECT_EQ(page.rows, page.format.fullImageHeight);
    close(d);
}

TEST_F(SaneDeviceTest, EmptyFeederOnTheFirstPageIsNoPaper) {
    ScannerDevice& d = device(0);
    open(d);
    select(d, FunctionalUnitType::documentFeeder);
    set(d, "read-return-value", std::string("SANE_STATUS_NO_DOCS"));
    d.selectedFunctionalUnit()->resolution = 10;
    scan(d);
    ASSERT_TRUE(events.scanError);
    EXPECT_EQ(events.scanError->code, DeviceError::Code::noDocuments);
    // No band may come before the error, or a caller would begin a page that has no rows.
    EXPECT_TRUE(events.bands.empty());
    // Now and then SANE's test backend hangs in its stop after the empty feeder, as after a jam: its
    // helper is then ended at the stop's limit and a new session is opened for the glass.
    if (const auto* unit = d.selectedFunctionalUnit()) {
        EXPECT_FALSE(unit->feeder->documentLoaded) << "found empty, it reads empty";
    } else {
        open(d);
    }
    // The caller falls back to the glass.
    select(d, FunctionalUnitType::flatbed);
    // This also puts read-return-value back to its default, without which the glass would report
    // no paper as well.
    expectUsableAgain(d);
}

TEST_F(SaneDeviceTest, HandScannerPagesHaveUnknownHeight) {
    ScannerDevice& d = device(0);
    open(d);
    // Fatal, since without the option the page would have a known height and the checks below
    // would test nothing.
    ASSERT_FALSE(set(d, "hand-scanner", true).error);
    d.selectedFunctionalUnit()->resolution = 25;
    scan(d);
    ASSERT_FALSE(events.scanError);
    auto pages = pagesOf(events.bands);
    ASSERT_EQ(pages.size(), 1u);
    for (const auto& band : events.bands)
        EXPECT_EQ(band.fullImageHeight, 0);
    // With the height given as 0 in each band, the rows received are the only measure of the
    // page's length.
    EXPECT_GT(pages[0].rows, 0);
    EXPECT_EQ(pages[0].format.fullImageWidth, 108); // 11 cm at 25 dpi
    close(d);
}

TEST_F(SaneDeviceTest, PaddingAtRowEndsStaysInTheRows) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "test-picture", std::string("Color pattern"));
    set(d, "ppl-loss", 7.0);
    FunctionalUnit& unit = *d.selectedFunctionalUnit();
    unit.pixelDataType = PixelDataType::rgb;
    unit.resolution = 25;
    scan(d);
    ASSERT_FALSE(events.scanError);
    auto pages = pagesOf(events.bands);
    ASSERT_EQ(pages.size(), 1u);
    const BandData& f = pages[0].format;
    // A row of 234 bytes has room for 78 colour pixels, and with 7 lost the width is 71. Code that
    // steps from row to row must use bytesPerRow and not the width times three.
    EXPECT_EQ(f.fullImageWidth + 7, f.bytesPerRow / 3) << "width counts the pixels, the row its padding";
    auto expected = reference(
        {"--mode", "Color", "--resolution", "25", "--ppl-loss", "7", "--test-picture", "Color pattern"});
    EXPECT_TRUE(pages[0].bytes == expected);
    close(d);
}

TEST_F(SaneDeviceTest, ThreePassColourIsInterleaved) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "test-picture", std::string("Color pattern"));
    set(d, "mode", std::string("Color"));
    // The option is active only in colour, so the mode has to be set before it.
    ASSERT_FALSE(set(d, "three-pass", true).error);
    // An order other than red, green, blue shows that each pass is put in its own place in the
    // pixel and not simply in order of arrival.
    ASSERT_FALSE(set(d, "three-pass-order", std::string("GBR")).error);
    FunctionalUnit& unit = *d.selectedFunctionalUnit();
    EXPECT_EQ(unit.pixelDataType, PixelDataType::rgb);
    unit.resolution = 50;
    scan(d);
    ASSERT_FALSE(events.scanError) << events.scanError->description;
    auto pages = pagesOf(events.bands);
    // The three passes must come out as one set of rows; a pass delivered by itself would start
    // again at row 0 and count as a page.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].format.numComponents, 3);
    EXPECT_EQ(pages[0].format.bytesPerRow, pages[0].format.fullImageWidth * 3);
    auto expected = reference({"--mode", "Color", "--resolution", "50", "--test-picture", "Color pattern"});
    EXPECT_TRUE(pages[0].bytes == expected) << "three passes make the single-pass image";
    close(d);
}

TEST_F(SaneDeviceTest, JammedReadEndsTheScanWithAnErrorText) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "read-return-value", std::string("SANE_STATUS_JAMMED"));
    scan(d);
    ASSERT_TRUE(events.scanError);
    EXPECT_EQ(events.scanError->code, DeviceError::Code::jammed) << events.scanError->description;
    EXPECT_FALSE(events.scanError->description.empty());
    // Now and then SANE's test backend hangs in its stop after the jam (scanimage does too): its
    // helper is then ended at the stop's limit, the jam is still what the scan says, and a new
    // session works.
    if (!d.selectedFunctionalUnit()) open(d);
    expectUsableAgain(d);
}

TEST_F(SaneDeviceTest, CancelEndsASlowReadWithinASecond) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "read-limit", true);
    set(d, "read-limit-size", 4096.0);
    set(d, "read-delay", true);
    set(d, "read-delay-duration", 200000.0);
    FunctionalUnit& unit = *d.selectedFunctionalUnit();
    unit.resolution = 300; // about 1.1 MB at 4 KB every 0.2 s: a minute without the cancel
    // The scan() helper waits for the end, so this test starts the scan by hand and has to clear
    // the bands itself.
    events.bands.clear();
    d.requestScan();
    // The first band proves that the scan is under way, so the cancel meets the slow reads and not
    // the start.
    ASSERT_TRUE(loop.runUntil([&] { return !events.bands.empty(); }, eventWait));
    auto cancelled = std::chrono::steady_clock::now();
    d.cancelScan();
    ASSERT_TRUE(loop.runUntil([&] { return events.completed > 0; }, eventWait));
    // A single read is delayed by 0.2 s, so the limit leaves room for a few reads but not for the
    // rest of the page.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    ASSERT_TRUE(events.scanError);
    EXPECT_EQ(events.scanError->code, DeviceError::Code::cancelled);
    expectUsableAgain(d);
}

TEST_F(SaneDeviceTest, OptionsAreListedAndSet) {
    ScannerDevice& d = device(0);
    open(d);
    const DeviceOption* resolution = findOption(d.options(), "resolution");
    ASSERT_NE(resolution, nullptr);
    EXPECT_EQ(resolution->type, OptionType::fixed);
    EXPECT_EQ(resolution->unit, OptionUnit::dpi);
    // The limits and the step are those of resolution_min, resolution_max and resolution_quant in
    // the settings above.
    EXPECT_EQ(std::get<OptionRange>(resolution->constraint), (OptionRange{1, 1200, 1}));
    EXPECT_EQ(std::get<double>(resolution->value), 50.0);
    EXPECT_TRUE(resolution->active && resolution->settable);
    EXPECT_EQ(resolution->group, "Scan Mode");

    const DeviceOption* mode = findOption(d.options(), "mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->type, OptionType::text);
    EXPECT_EQ(std::get<std::vector<std::string>>(mode->constraint),
              (std::vector<std::string>{"Gray", "Color"}));
    const DeviceOption* depth = findOption(d.options(), "depth");
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->type, OptionType::integer);
    // Numeric choices are held as doubles even for an integer option, so the comparison needs a
    // list of doubles.
    EXPECT_EQ(std::get<std::vector<double>>(depth->constraint), (std::vector<double>{1, 8, 16}));
    const DeviceOption* threePass = findOption(d.options(), "three-pass");
    ASSERT_NE(threePass, nullptr);
    EXPECT_EQ(threePass->type, OptionType::boolean);
    EXPECT_FALSE(threePass->active); // only in colour

    OptionSetResult rounded = set(d, "resolution", 150.4);
    EXPECT_FALSE(rounded.error);
    // The step is 1, so 150.4 is stored as 150. That is a success with a changed value, and the
    // caller must take the value from the result and not the one it asked for.
    EXPECT_TRUE(rounded.inexact);
    EXPECT_EQ(std::get<double>(rounded.value), 150.0);
    EXPECT_EQ(std::get<double>(findOption(d.options(), "resolution")->value), 150.0);
    // The option and the unit are two views of one setting: a change made by name must show in the
    // unit too.
    EXPECT_EQ(d.selectedFunctionalUnit()->resolution, 150);

    OptionSetResult colour = set(d, "mode", std::string("Color"));
    EXPECT_TRUE(colour.reloadOptions);
    // Looked up again because the set reported that the options need reloading; threePass comes
    // from the list before that.
    EXPECT_TRUE(findOption(d.options(), "three-pass")->active);
    EXPECT_EQ(d.selectedFunctionalUnit()->pixelDataType, PixelDataType::rgb);

    EXPECT_EQ(set(d, "no-such-option", true).error->code, DeviceError::Code::invalid);
    EXPECT_TRUE(set(d, "mode", 3.0).error) << "a value of the wrong kind";
    EXPECT_TRUE(set(d, "three-pass-order", std::string("XYZ")).error) << "a text outside the list";

    // The button belongs to the backend's extra test options, so these have to be enabled before
    // it can be pressed.
    ASSERT_FALSE(set(d, "enable-test-options", true).error);
    const DeviceOption* button = findOption(d.options(), "button");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->type, OptionType::button);
    // A button holds no value, so pressing it is a set with an empty one.
    EXPECT_FALSE(set(d, "button", std::monostate{}).error);
    close(d);
    EXPECT_TRUE(d.options().empty());
}

TEST_F(SaneDeviceTest, PreviewIsMarkedAndLeavesTheSettings) {
    ScannerDevice& d = device(0);
    open(d);
    set(d, "resolution", 200.0);
    int before = events.previews;
    d.requestPreviewScan();
    ASSERT_TRUE(loop.runUntil([&] { return events.previews > before; }, eventWait));
    EXPECT_FALSE(events.previewError);
    EXPECT_EQ(events.completed, 0) << "a preview is no scan";
    ASSERT_FALSE(events.bands.empty());
    for (const auto& band : events.bands)
        EXPECT_TRUE(band.preview);
    // 300 / 25.4 * 50 is 590.6, which gives 590 pixels: the preview takes neither the 200 dpi nor
    // the 80 mm width set for scans.
    EXPECT_EQ(events.bands.front().fullImageWidth, 590); // the whole 300 mm at 50 dpi
    // The preview ran at another resolution and over a larger area, so both must read as before
    // once it has ended.
    EXPECT_EQ(std::get<double>(findOption(d.options(), "resolution")->value), 200.0);
    EXPECT_EQ(std::get<double>(findOption(d.options(), "br-x")->value), 80.0);
    close(d);
}

TEST_F(SaneDeviceTest, RequestsWithoutASessionOrMemoryTransferAreRefused) {
    ScannerDevice& d = device(0);
    // The open() helper is not used yet, so the delegate is set here; the refusals are reported
    // through it.
    d.setDelegate(&events);
    d.requestScan();
    ASSERT_TRUE(loop.runUntil([&] { return events.completed > 0; }, eventWait));
    EXPECT_EQ(events.scanError->code, DeviceError::Code::notOpen);
    EXPECT_EQ(set(d, "mode", std::string("Color")).error->code, DeviceError::Code::notOpen);

    open(d);
    // Must follow open(), which chooses memory transfer.
    d.setTransferMode(TransferMode::fileBased);
    scan(d);
    EXPECT_EQ(events.scanError->code, DeviceError::Code::invalid);
    EXPECT_TRUE(events.bands.empty());
    close(d);
}

TEST_F(SaneDeviceTest, ASessionClosedWhileItOpensCanBeOpenedAgain) {
    ScannerDevice& d = device(0);
    d.setDelegate(&events);
    d.requestOpenSession();
    // The loop does not run between the two requests, so the close arrives before any answer to
    // the open can be delivered.
    d.requestCloseSession();
    EXPECT_FALSE(d.hasOpenSession());
    open(d); // test:0 refuses a second open while the first is still held
    EXPECT_EQ(events.opened, 1) << "the abandoned open is not answered";
    // Only the second open may bring a unit report. One from the abandoned open would end the wait
    // in open() too early.
    EXPECT_EQ(events.unitReports, 1);
    close(d);
}

TEST_F(SaneDeviceTest, AnotherDelegateTakesTheReportsWhenHandedOver) {
    ScannerDevice& d = device(0);
    open(d);
    // The page (3.3 MB) comes in a dozen bands; the panel takes over at the first, whenever the rest
    // come.
    FunctionalUnit& unit = *d.selectedFunctionalUnit();
    unit.resolution = 300;
    unit.pixelDataType = PixelDataType::rgb;
    unit.bitDepth = 8;
    DeviceEvents panel;
    // The delegate is changed from inside a report of the old one, so the device must cope with
    // the switch in the middle of a delivery.
    events.afterBand = [&] {
        if (events.bands.size() == 1) d.setDelegate(&panel);
    };
    // Not scan(), which waits for events.completed: the end of this scan is reported to the panel.
    d.requestScan();
    ASSERT_TRUE(loop.runUntil([&] { return panel.completed > 0; }, eventWait));
    events.afterBand = nullptr;
    std::size_t before = events.bands.size();
    EXPECT_FALSE(panel.scanError);
    EXPECT_FALSE(panel.bands.empty());
    EXPECT_EQ(events.completed, 0);
    // Between them they have every row of the page, each once.
    std::vector<BandData> all = events.bands;
    // The panel's bands go after the first delegate's, which keeps them in row order with the band
    // at row 0 in front, as pagesOf needs.
    all.insert(all.end(), panel.bands.begin(), panel.bands.end());
    auto pages = pagesOf(all);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].rows, pages[0].format.fullImageHeight);
    // Handed back before the close, because close() waits for the report in events and the panel
    // is gone when the test ends.
    d.setDelegate(&events);
    close(d);
    // Compared with the count taken after the scan's end, so a band that still reached the first
    // delegate later would be noticed.
    EXPECT_EQ(events.bands.size(), before);
}

#ifndef NDEBUG
TEST(SaneThread, CallsFromAnotherThreadAreCaught) {
    // In this style the child process starts the test program afresh and does not just fork, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call comes from the test's own thread. The text must appear in what the dying process
    // prints, so a crash for some other reason does not pass.
    EXPECT_DEATH(sane::getDevices(true), "onThread");
}
#endif

} // namespace
} // namespace mscan
