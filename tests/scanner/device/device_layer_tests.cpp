// The device layer's value types and the scriptable fake that back-end tests drive.

#include "base/run_loop.h"
#include "tests/fakes/fake_browser.h"
#include "tests/fakes/fake_device.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

using namespace std::chrono_literals;

// Lengths are stored in millimetres, and measurementUnit decides only how they are read and
// written. 254 mm / 25.4 gives 10 inches and 508 / 25.4 gives 20.
TEST(FunctionalUnit, SizesFollowTheMeasurementUnit) {
    FunctionalUnit unit;
    unit.physicalSizeMm = {254, 508};
    unit.measurementUnit = MeasurementUnit::inches;
    EXPECT_EQ(unit.physicalSize(), (Size{10, 20}));
    // The setter takes its numbers in the current unit, here inches, and stores millimetres: x
    // becomes 1 * 25.4 = 25.4 and the height 4 * 25.4 = 101.6.
    unit.setScanArea({1, 2, 3, 4});
    EXPECT_NEAR(unit.scanAreaMm.x, 25.4, 1e-9);
    EXPECT_NEAR(unit.scanAreaMm.height, 101.6, 1e-9);
    unit.measurementUnit = MeasurementUnit::centimeters;
    // The stored width of 3 inches is 76.2 mm, read back as 7.62 cm. Had the numbers been stored
    // as given, this would still be 3.
    EXPECT_NEAR(unit.scanArea().width, 7.62, 1e-9) << "changing the unit keeps the area";
    EXPECT_NEAR(unit.physicalSize().height, 50.8, 1e-9);
    unit.measurementUnit = MeasurementUnit::points;
    // At 72 points to the inch, 254 mm is 10 inches, hence 720.
    EXPECT_NEAR(unit.physicalSize().width, 720, 1e-9);
}

TEST(FunctionalUnit, FeederDocumentSizeFollowsItsType) {
    FunctionalUnit unit;
    unit.type = FunctionalUnitType::documentFeeder;
    unit.physicalSizeMm = {216, 356};
    // The feeder part is optional and empty in a new unit, so it has to exist before its document
    // type can be set below.
    unit.feeder.emplace();
    // No measurementUnit is set in this test, so the division by 25.4 also pins inches as the
    // default unit.
    EXPECT_NEAR(unit.documentSize().width, 216 / 25.4, 1e-9) << "the default type is the whole area";
    unit.feeder->documentType = DocumentType::a4;
    EXPECT_NEAR(unit.documentSize().width, 210 / 25.4, 1e-9);
    EXPECT_NEAR(unit.documentSize().height, 297 / 25.4, 1e-9);
}

// A band of a page `bpr` bytes a row, of `width` 8-bit grey pixels, announced `height` rows high,
// holding `rows` rows from `start`.
BandData bandOf(std::int64_t width, std::int64_t bpr, std::int64_t height, std::int64_t start,
                std::int64_t rows, int bitsPerPixel = 8) {
    // The band gets its numbers but no pixel bytes, so pages of billions of bytes can be described
    // without allocating them.
    BandData band;
    band.fullImageWidth = width;
    band.bytesPerRow = bpr;
    band.fullImageHeight = height;
    band.dataStartRow = start;
    band.dataNumRows = rows;
    band.bitsPerPixel = bitsPerPixel;
    return band;
}

struct FitCase {
    // The name becomes the last part of the test's name, so googletest needs it unique in the
    // table and made of letters and digits.
    const char* name;
    BandData band;
    bool fits;
};

// googletest finds this by argument-dependent lookup, so it has to stay in FitCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FitCase& c, std::ostream* out) {
    *out << c.name;
}

class PageFits : public ::testing::TestWithParam<FitCase> {};

TEST_P(PageFits, AsAnnouncedAndWithTheBandsRows) {
    EXPECT_EQ(GetParam().band.pageFits(), GetParam().fits);
}

// The division rounds down, so this many rows of 4096 bytes fit and one more does not, whatever
// the value of maxPageBytes.
constexpr std::int64_t rowsAtTheLimit = maxPageBytes / 4096; // of 4096 bytes

// The page's height is the larger of the announced one and the band's last row: with height 0,
// start limit - 10 plus 10 rows just fits, and limit - 9 plus 10 is one row over. A row likewise
// counts at least its pixels: 32768 grey pixels announced as 1 byte a row still count 32768. The
// 16-bit case is 400000 * 200000 = 80,000,000,000 bytes. The band at row -5 ends at row 5, which
// is small enough to fit.
INSTANTIATE_TEST_SUITE_P(
    Table, PageFits,
    ::testing::Values(
        FitCase{"AnnouncedAtTheLimit", bandOf(4096, 4096, rowsAtTheLimit, 0, 10), true},
        FitCase{"AnnouncedOneRowPastIt", bandOf(4096, 4096, rowsAtTheLimit + 1, 0, 10), false},
        FitCase{"AnnouncedAt16BitsPer200000Squared", bandOf(200000, 400000, 200000, 0, 1, 16), false},
        FitCase{"UnknownHeightRowsUpToTheLimit", bandOf(4096, 4096, 0, rowsAtTheLimit - 10, 10), true},
        FitCase{"UnknownHeightRowsPastIt", bandOf(4096, 4096, 0, rowsAtTheLimit - 9, 10), false},
        FitCase{"RowsPastTheAnnouncedHeightAndTheLimit", bandOf(4096, 4096, 100, rowsAtTheLimit, 1), false},
        FitCase{"RowsShorterThanTheirPixelsCountThePixels", bandOf(4096 * 8, 1, rowsAtTheLimit, 0, 1), false},
        FitCase{"OneRowWiderThanTheLimit", bandOf(maxPageBytes + 1, 1, 0, 0, 1), false},
        FitCase{"NumbersThatWouldOverflow", bandOf(10, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX), false},
        FitCase{"ABandBeforeTheFirstRow", bandOf(4096, 4096, 0, -5, 10), true}),
    [](const auto& info) { return std::string(info.param.name); });

// One log takes the reports of both the device and the browser, so a test can compare the order
// between them. Bands are kept apart, so that their varying number does not disturb comparisons of
// the log.
struct Events final : ScannerDeviceDelegate, DeviceBrowserDelegate {
    std::vector<std::string> log;
    std::vector<BandData> bands;
    // Empty both before a scan completes and after one that succeeded, so waiting for a value
    // works only for scans expected to fail. Each completion overwrites it, a refused request's
    // too.
    OptionalError scanError;

    void deviceDidOpenSession(ScannerDevice&, const OptionalError& e) override {
        log.push_back(e ? "open: " + e->description : "open");
    }
    void didSelectFunctionalUnit(ScannerDevice&, const FunctionalUnit& u, const OptionalError& e) override {
        // The number is the enumerator's value, 0 for the flatbed and 3 for the feeder in the
        // entries the tests wait for. Renumbering the enum would change those strings.
        log.push_back("unit " + std::to_string(static_cast<int>(u.type)) + (e ? " error" : ""));
    }
    void didScanToBandData(ScannerDevice&, const BandData& b) override { bands.push_back(b); }
    void didCompleteScan(ScannerDevice&, const OptionalError& e) override {
        scanError = e;
        log.push_back(e ? "complete: " + e->description : "complete");
    }
    void didRemoveDevice(ScannerDevice&) override { log.push_back("device removed"); }
    void deviceDidCloseSession(ScannerDevice&, const OptionalError&) override { log.push_back("closed"); }
    void didSetOption(ScannerDevice&, const OptionSetResult& r) override {
        log.push_back("set " + r.name + (r.error ? ": " + r.error->description : ""));
    }
    void didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& d, bool more) override {
        log.push_back("added " + d->name().value_or("?") + (more ? " more" : ""));
    }
    // Overloads the device delegate's method of the same name. The different wording, "removed B"
    // against "device removed", shows which of the two was called.
    void didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& d, bool) override {
        log.push_back("removed " + d->name().value_or("?"));
    }
    void deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) override { log.push_back("enumerated"); }
    // Matches whole entries, so "open" does not match "open: Device busy". Entries from earlier
    // steps count too, which is why a test clears the log before waiting for a repeat.
    bool has(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
};

FunctionalUnit unitOf(FunctionalUnitType type) {
    FunctionalUnit unit;
    unit.type = type;
    if (type == FunctionalUnitType::documentFeeder) unit.feeder.emplace();
    return unit;
}

TEST(FakeDevice, ScriptedFeederRunWithAnError) {
    RunLoop loop;
    FakeDevice::Script script;
    script.units = {unitOf(FunctionalUnitType::flatbed), unitOf(FunctionalUnitType::documentFeeder)};
    // Each page has 6 rows in bands of 4, so it arrives as two bands, rows 0 to 3 and rows 4 to 5,
    // and the two pages make four. The last argument of the second page is its announced height, 0
    // for unknown.
    script.pages[FunctionalUnitType::documentFeeder] = {
        FakeDevice::page(10, 6, 10, 4), FakeDevice::page(10, 6, 10, 4, 0x10, PixelDataType::gray, 8, 1, 0)};
    script.bandDelay = 5ms;
    // The error comes with the completion, after the pages: all four bands are still delivered.
    script.completeError = DeviceError{DeviceError::Code::jammed, "Paper jam"};
    auto device = std::make_shared<FakeDevice>(loop, script);
    Events events;
    device->setDelegate(&events);
    device->requestOpenSession();
    // An open session selects a unit by itself and reports it. Waiting for that first keeps its
    // report from mixing with that of the feeder asked for next.
    ASSERT_TRUE(loop.runUntil([&] { return events.has("unit 0"); }, 5s));
    device->requestSelectFunctionalUnit(FunctionalUnitType::documentFeeder);
    ASSERT_TRUE(loop.runUntil([&] { return events.has("unit 3"); }, 5s));
    device->setTransferMode(TransferMode::memoryBased);
    device->requestScan();
    ASSERT_TRUE(loop.runUntil([&] { return events.scanError.has_value(); }, 5s));
    // Fatal on a mismatch, since the lines below index into the bands.
    ASSERT_EQ(events.bands.size(), 4u);
    EXPECT_EQ(events.bands[1].dataStartRow, 4);
    EXPECT_EQ(events.bands[1].dataNumRows, 2);
    EXPECT_EQ(events.bands[2].fullImageHeight, 0) << "the second page is of unknown height";
    EXPECT_EQ(events.scanError->code, DeviceError::Code::jammed);
    // The automatic selection of the flatbed and the transfer mode leave no entry here.
    EXPECT_EQ(device->calls, (std::vector<std::string>{"open", "select 3", "scan"}));
}

// Opens the device's session and scans the unit it selects.
void openAndScan(RunLoop& loop, FakeDevice& device, Events& events) {
    device.setDelegate(&events);
    device.requestOpenSession();
    // A fatal assertion needs a function returning void and leaves only this helper: the calling
    // test goes on to its own wait and fails there.
    ASSERT_TRUE(loop.runUntil([&] { return events.has("unit 0"); }, 5s));
    device.setTransferMode(TransferMode::memoryBased);
    device.requestScan();
}

// As SaneDevice, which ends its helper: the band is not delivered, and the session is gone.
TEST(FakeDevice, APageTooLargeEndsTheScanAndTheSession) {
    RunLoop loop;
    FakeDevice::Script script;
    // Only the announced height is too large: maxPageBytes / 10 + 1 rows of 10 bytes exceed the
    // limit, while the page really has 4 rows.
    auto tooHigh = FakeDevice::page(10, 4, 10, 2, 0x80, PixelDataType::gray, 8, 1, maxPageBytes / 10 + 1);
    script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(10, 4, 10, 2), tooHigh};
    auto device = std::make_shared<FakeDevice>(loop, script);
    Events events;
    openAndScan(loop, *device, events);
    // The close is the last report awaited, so the scan's error must have been reported by then.
    ASSERT_TRUE(loop.runUntil([&] { return events.has("closed"); }, 5s));
    EXPECT_EQ(events.bands.size(), 2u) << "the first page only";
    ASSERT_TRUE(events.scanError);
    EXPECT_EQ(events.scanError->code, DeviceError::Code::tooLarge);
    EXPECT_EQ(events.scanError->description, "Страницата е по-голяма от 2048 MB");
    EXPECT_FALSE(device->hasOpenSession());
}

TEST(FakeDevice, CancelStopsTheBandsAndOpenErrorsAreReported) {
    RunLoop loop;
    FakeDevice::Script script;
    // A hundred bands of one row, 1 ms apart, leave ample time to cancel after the third.
    script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(10, 100, 10, 1)};
    script.bandDelay = 1ms;
    auto device = std::make_shared<FakeDevice>(loop, script);
    Events events;
    openAndScan(loop, *device, events);
    ASSERT_TRUE(loop.runUntil([&] { return events.bands.size() >= 3; }, 5s));
    device->cancelScan();
    ASSERT_TRUE(loop.runUntil([&] { return events.scanError.has_value(); }, 5s));
    EXPECT_LT(events.bands.size(), 100u);
    EXPECT_EQ(events.scanError->code, DeviceError::Code::cancelled);

    // Reports to the same Events, whose log already holds the first device's "open". The wait
    // below therefore looks for the entry with the error text.
    auto broken = std::make_shared<FakeDevice>(loop);
    broken->script.openError = DeviceError{DeviceError::Code::busy, "Device busy"};
    broken->setDelegate(&events);
    broken->requestOpenSession();
    ASSERT_TRUE(loop.runUntil([&] { return events.has("open: Device busy"); }, 5s));
    EXPECT_FALSE(broken->hasOpenSession());
}

// What SaneDevice refuses, the fake refuses with the same codes; the back-end's tests rely on it.
TEST(FakeDevice, RefusesWhileScanningAndDropsAnOpenClosedMeanwhile) {
    RunLoop loop;
    FakeDevice::Script script;
    script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(10, 20, 10, 1)};
    script.bandDelay = 2ms;
    // Longer than the whole page needs, 20 bands * 2 ms = 40 ms, so bands that wrongly went on
    // after a cancel would show up before its completion.
    script.cancelDelay = 50ms;
    // Keeps the first open unanswered while the close and the second open are requested.
    script.openDelay = 20ms;
    auto device = std::make_shared<FakeDevice>(loop, script);
    Events events;
    device->setDelegate(&events);
    device->requestOpenSession();
    device->requestCloseSession(); // before the open answers
    device->requestOpenSession();
    ASSERT_TRUE(loop.runUntil([&] { return events.has("unit 0"); }, 5s));
    EXPECT_EQ(events.log, (std::vector<std::string>{"closed", "open", "unit 0"}))
        << "one answer, the later open's";

    // The wait below counts three entries, so those of the opening have to go first.
    events.log.clear();
    device->setTransferMode(TransferMode::memoryBased);
    device->requestScan();
    ASSERT_TRUE(loop.runUntil([&] { return !events.bands.empty(); }, 5s));
    // Each refusal arrives through the callback of its own request. The refused scan thus reports
    // a completion while the first scan is still running, and scanning() tells the two apart.
    device->requestScan();
    device->requestSelectFunctionalUnit(FunctionalUnitType::flatbed);
    device->requestSetOption("mode", std::string("Gray"));
    ASSERT_TRUE(loop.runUntil([&] { return events.log.size() == 3; }, 5s));
    EXPECT_EQ(events.log, (std::vector<std::string>{"complete: Скенерът сканира в момента", "unit 0 error",
                                                    "set mode: Скенерът сканира в момента"}));
    EXPECT_EQ(events.scanError->code, DeviceError::Code::busy);
    EXPECT_TRUE(device->scanning()) << "the running scan goes on";

    events.log.clear();
    auto bands = events.bands.size();
    device->cancelScan();
    ASSERT_TRUE(loop.runUntil([&] { return !events.log.empty(); }, 5s));
    EXPECT_EQ(events.scanError->code, DeviceError::Code::cancelled);
    EXPECT_EQ(events.bands.size(), bands) << "no bands after the cancel";
    EXPECT_LT(events.bands.size(), 20u);
}

TEST(FakeBrowser, ReportsItsDevicesThenTheEnumeration) {
    RunLoop loop;
    FakeBrowser browser(loop);
    Events events;
    browser.setDelegate(&events);
    auto a = std::make_shared<FakeDevice>(loop);
    a->script.name = "A";
    auto b = std::make_shared<FakeDevice>(loop);
    b->script.name = "B";
    // Only b has a delegate of its own, so its removal is reported twice, first to the device's
    // delegate and then to the browser's.
    b->setDelegate(&events);
    browser.initial = {a, b};
    browser.start();
    ASSERT_TRUE(loop.runUntil([&] { return events.has("enumerated"); }, 5s));
    // The log is compared without running the loop again, so the removal has to be reported within
    // this call, unlike the additions after start().
    browser.remove(b);
    EXPECT_EQ(events.log, (std::vector<std::string>{"added A more", "added B", "enumerated", "device removed",
                                                    "removed B"}));
    EXPECT_EQ(browser.devices().size(), 1u);
}

} // namespace
} // namespace mscan
