// The back-end over the fake device layer: listings, scan starts and their failures, pages.
#include "base/base64.h"
#include "image/encode.h"
#include "tests/scanner/backend_fixture.h"

#include <gmock/gmock.h>

namespace mscan::testing {
namespace {

using Backend = BackendFixture;

// Takes off the first and last character of the answer, its quotes, and decodes the rest as
// base64. Text that does not decode or is shorter than `n` gives an empty string, so the
// comparison in the test fails instead of reading past the end. The end answer "0" also gives an
// empty string: its length minus 2 wraps to a huge count, which substr cuts to what is there.
std::string decodedSignature(const std::string& answer, std::size_t n) {
    auto bytes = base64::decode(answer.substr(1, answer.size() - 2));
    if (!bytes || bytes->size() < n) return {};
    return std::string(bytes->begin(), bytes->begin() + static_cast<long>(n));
}

// Two scanners show the two forms of a listing entry: one with a name that needs escaping and a
// short resolution list, one with no name and the word "default".
TEST_F(Backend, ListingReadsResolutionsOnceAndQuotesNames) {
    auto a = device("Flatbed \"A\"\t\\");
    // Preferred resolutions replace the supported ones in the listing: 75 and 600 do not appear.
    // They come out in ascending order, so {300, 150} reads "150,300".
    a->script.units[0].preferredResolutions = {300, 150};
    FakeDevice::Script anonymous;
    anonymous.name = std::nullopt;
    // This unit has dozens of supported resolutions and no preferred ones. It is expected as
    // "default" rather than as a long list.
    FunctionalUnit many = glass();
    for (int r = 50; r <= 50 + 40 * 10; r += 10)
        many.supportedResolutions.insert(r); // 45 values
    anonymous.units = {many};
    auto b = std::make_shared<FakeDevice>(main_, anonymous);
    start({a, b});

    auto expected = R"([["0","Flatbed \"A\"\u0009\\","150,300"],["1","Скенер","default"]])";
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), expected);
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), expected);
    EXPECT_EQ(std::count(a->calls.begin(), a->calls.end(), "open"), 1); // cached by name
    // The session opened to read the resolutions is closed again, so listing does not keep the
    // scanner from other users.
    EXPECT_EQ(a->calls.back(), "close");
    EXPECT_TRUE(logHas("Скенер намерен: Flatbed \"A\"\t\\ (USB)."));
    EXPECT_TRUE(logHas("Резолюции на Flatbed \"A\"\t\\: 150,300."));
    EXPECT_TRUE(logHas("Резолюции на ?: default."));
}

// The DefaultScanner preference filters the listing but does not renumber it: B keeps its place
// "1", because a scan request picks its scanner by that number.
TEST_F(Backend, NamedChoiceReadsOnlyTheChosenScanner) {
    auto a = device("A"), b = device("B");
    start({a, b});
    preferences_.set("DefaultScanner", "B");
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["1","B","75,150,300,600"]])");
    // Reading resolutions needs a session, so an empty call list proves that A was not opened for
    // a listing that leaves it out.
    EXPECT_TRUE(a->calls.empty());
    // A chosen name that is not present gives an empty list; the listing does not fall back to the
    // scanners that are there.
    preferences_.set("DefaultScanner", "Absent");
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), "[]");
    preferences_.set("DefaultScanner", "automatic");
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }),
              R"([["0","A","75,150,300,600"],["1","B","75,150,300,600"]])");
}

// A scanner whose session does not open stays in the list, with "default" in place of its
// resolutions; the reason goes to the log.
TEST_F(Backend, SessionThatFailsIsListedWithDefault) {
    auto a = device("A");
    a->script.openError = DeviceError{DeviceError::Code::busy, "Device busy"};
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["0","A","default"]])");
    EXPECT_TRUE(logHas("Резолюции на A: сесията не се отвори (Device busy)."));
}

TEST_F(Backend, ASessionStillOpeningIsJoinedNotOpenedAgain) {
    // The listing gives up on the slow session; the scan start then waits for the same opening.
    // The opening outlasts the listing's wait by far more than a loaded machine may delay the
    // listing's start: the listing must give up whatever the scheduling.
    auto timings = shortTimings();
    // The listing waits 200 ms for an opening that takes 1500 ms, which leaves a margin of about
    // 1300 ms.
    timings.resolutionsWait = 200ms;
    // The scan start has to outlast the rest of that opening, over a second. The short timings, 1
    // s for the job and 500 ms for the start, would end the scan first.
    timings.scanJobWait = 10s;
    timings.startWait = 10s;
    auto a = device("Slow");
    a->script.openDelay = 1500ms;
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    start({a}, timings);
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["0","Slow","default"]])");
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_EQ(std::count(a->calls.begin(), a->calls.end(), "open"), 1);
    // Both waiters were answered by the one opening, in the order they came.
    auto messages = logMessages();
    // The resolutions line is matched whole. The configuration line is matched by its beginning,
    // since the settings after it do not matter here.
    auto resolutions = std::find(messages.begin(), messages.end(), "Резолюции на Slow: 75,150,300,600.");
    auto configured = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("Скенер Slow: стъкло", 0) == 0;
    });
    ASSERT_NE(resolutions, messages.end());
    ASSERT_NE(configured, messages.end());
    // Both iterators point into the same copy of the log, so the smaller one is the line written
    // earlier.
    EXPECT_LT(resolutions, configured);
}

TEST_F(Backend, NoScannerAnswersAnEmptyListAfterTheDiscoveryWait) {
    start({});
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), "[]");
}

// Scanner numbers are positions in the current list, not lasting identities: once A is gone, B
// moves from "1" to "0". The removal is posted so that it runs on the main queue, where the test
// thread pumps it.
TEST_F(Backend, RemovedScannerMovesLaterOnesUp) {
    auto a = device("A"), b = device("B");
    start({a, b});
    main_.post([&] { browser_->remove(a); });
    ASSERT_TRUE(waitForLog("Скенерът A вече не е наличен."));
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["0","B","75,150,300,600"]])");
    EXPECT_EQ(onWorker([&] { return backend_->namesForMenu(); }), std::vector<std::string>{"B"});
}

// A scan request the back-end turns down before it touches the scanner. `name` becomes part of the
// test's name, so it may hold only letters and digits; `line` is the log text that gives the
// reason.
struct RefusedCase {
    std::string name;
    QueryParams params;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name; without it a
// failure would show the bytes of the struct.
inline void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public BackendFixture, public ::testing::WithParamInterface<RefusedCase> {};

// A refusal is not visible in the answer to the start, which is "ok" all the same. The caller
// learns of it from the next request, which gets "0" at once, and the log holds the reason.
TEST_P(Refused, AnswersOkTouchesNoDeviceAndEndsTheScan) {
    auto a = device("A");
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan(GetParam().params); }), "ok");
    EXPECT_TRUE(logHas(GetParam().line));
    EXPECT_TRUE(logHas("Край на сканирането: сканирането не тръгна, страници 0."));
    EXPECT_TRUE(a->calls.empty());
    EXPECT_FALSE(backend_->busy());
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
}

// A missing source and one that is not a number both count as -1. With one scanner the valid
// number is 0, so 1 is the first that is too large. The mpdf case also asks for the panel, to show
// that the format is refused first.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(RefusedCase{"NoSource", {}, "Няма скенер с номер -1 (скенери: 1)."},
                      RefusedCase{
                          "NotANumber", {{"source", "first"}}, "Няма скенер с номер -1 (скенери: 1)."},
                      RefusedCase{"TooLarge", {{"source", "1"}}, "Няма скенер с номер 1 (скенери: 1)."},
                      RefusedCase{"Pdf",
                                  {{"source", "0"}, {"format", "pdf"}},
                                  "Формат pdf не връща страници (раздел 4.4) - скенерът не се пуска."},
                      RefusedCase{"Mpdf",
                                  {{"source", "0"}, {"format", "mpdf"}, {"showui", "true"}},
                                  "Формат mpdf не връща страници (раздел 4.4) - скенерът не се пуска."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The same busy or denied session that a listing shows as "default" ends a scan: the start still
// answers "ok", no page comes, and the back-end is idle again.
TEST_F(Backend, SessionThatDoesNotOpenEndsTheScan) {
    auto a = device("A");
    a->script.openError = DeviceError{DeviceError::Code::accessDenied, "Access denied"};
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_TRUE(logHas("Сесията със скенера не се отвори: Access denied"));
    EXPECT_TRUE(logHas("Край на сканирането: сканирането не тръгна, страници 0."));
    EXPECT_FALSE(backend_->busy());
}

TEST_F(Backend, ScannerSilentAtTheStartIsCancelledAndClosed) {
    auto a = device("A");
    // The session opens, but the device does not report its unit, so the start has nothing to
    // configure and runs into its time limit.
    a->script.unitNeverReported = true;
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    // The "60 s" is fixed text: the waits of this test are far shorter, with a startWait of 500
    // ms.
    EXPECT_TRUE(logHas("Скенерът не отговори до 60 s при старта."));
    EXPECT_TRUE(logHas("Край на сканирането: сканирането не тръгна, страници 0."));
    // The whole list is compared, so it also proves that no "scan" was sent. The cancel has to
    // come before the close.
    EXPECT_EQ(a->calls, (std::vector<std::string>{"open", "cancel", "close"}));
    EXPECT_FALSE(backend_->busy());
}

TEST_F(Backend, LateMainThreadEndsTheScanAndTheLateJobDoesNothing) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    start({a});
    // The main queue is not pumped while the request waits: its job is late.
    auto answer = std::async(std::launch::async, [&] { return backend_->scan({{"source", "0"}}); });
    // onWorker cannot serve here because it pumps the queue. The request gives up after
    // scanJobWait, 1 s in these timings, and logs the end of the scan. From then on the queue is
    // pumped in slices of 10 ms, so that whatever the request still needs from the main thread can
    // run and it can return.
    while (answer.wait_for(10ms) != std::future_status::ready) {
        if (logHas("Край на сканирането")) main_.runUntil([] { return false; }, 10ms);
    }
    EXPECT_EQ(answer.get(), "ok");
    main_.runUntil([] { return false; }, 300ms); // the late job and the clean-up run now
    EXPECT_TRUE(logHas("Край на сканирането: сканирането не тръгна, страници 0."));
    // The late job finds its scan already ended and must not open the scanner: nobody would be
    // left to take the pages or close the session.
    EXPECT_TRUE(a->calls.empty()) << text::join(a->calls, ",");
    EXPECT_FALSE(backend_->busy());
}

// The glass is the first unit, yet the loaded feeder is chosen. Every sheet becomes one page,
// whatever the size of its bands.
TEST_F(Backend, FeederWithPaperScansEveryPageThenEnds) {
    auto a = device("Duplex", {glass(), feeder(true)});
    // Three pages of 8 rows, sent in bands of at most 3, 8 and 2 rows: a height the bands do not
    // divide, a page in a single band, and one in equal bands.
    a->script.pages[FunctionalUnitType::documentFeeder] = {
        FakeDevice::page(16, 8, 16, 3), FakeDevice::page(16, 8, 16, 8), FakeDevice::page(16, 8, 16, 2)};
    a->script.bandDelay = 1ms;
    auto budget = std::make_shared<ByteBudget>(ICBackend::encodeLimit);
    start({a}, shortTimings(), nullptr, budget);
    EXPECT_EQ(onWorker([&] {
                  return backend_->scan({{"source", "0"}, {"format", "png"}, {"pixeltype", "1"}});
              }),
              "ok");
    // The number is the unit type: 3 is the feeder, and 0, in the tests below, is the glass. It
    // comes straight after "open", before anything is scanned.
    EXPECT_EQ(a->calls[1], "select 3");
    // The request names no resolution, so the 150 dpi are the unit's own.
    EXPECT_TRUE(logHas("Скенер Duplex: подавач, 150 dpi, тип 1, 8 бита, област 8x11."));
    for (int i = 0; i < 3; ++i) {
        auto page = onWorker([&] { return backend_->next(); });
        // The PNG signature begins with byte 0x89 and the letters PNG, which is enough to tell the
        // format without decoding the picture.
        EXPECT_EQ(decodedSignature(page, 4), "\x89PNG") << i;
    }
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_TRUE(logHas("Страница 1: започва, 16x8, 8 бита на точка, 1 канала, 8 бита на канал."));
    EXPECT_TRUE(logHas("Страница 3 е дадена на браузъра (0 KB)."));
    // The last "0" can reach the caller before the closing work is logged, so the test pumps the
    // queue until the line is there.
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 3."));
    EXPECT_FALSE(backend_->busy());
    EXPECT_EQ(a->calls.back(), "close");
    auto summary = backend_->lastScanText();
    EXPECT_NE(summary.find(", Duplex: 3 страници - успех."), std::string::npos) << summary;
    EXPECT_EQ(budget->held(), 0u) << "every raw page given back once encoded";
}

// The mirror of the case above: the feeder comes first, but its sensor reports no paper, so the
// glass is selected before the scan.
TEST_F(Backend, EmptyFeederWithGlassScansTheGlass) {
    auto a = device("Duplex", {feeder(false), glass()});
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}, {"resolution", "300"}}); }), "ok");
    // The scan may already have ended (and its session closed) by the time the start is answered.
    ASSERT_GE(a->calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(a->calls.begin(), a->calls.begin() + 3),
              (std::vector<std::string>{"open", "select 0", "scan"}));
    EXPECT_TRUE(logHas("Скенер Duplex: стъкло, 300 dpi, тип 1, 8 бита, област 8x11."));
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
}

// Without a sensor the `true` for loaded paper proves nothing, so the back-end has to try the
// feeder and learn from the noDocuments error that it is empty.
TEST_F(Backend, FeederWithoutSensorFallsBackToTheGlassWhenEmpty) {
    auto a = device("NoSensor", {feeder(true, false), glass()});
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    // The error is set for the feeder alone; the scan from the glass that follows ends well, and
    // the whole scan counts as a success.
    a->script.completeErrors[FunctionalUnitType::documentFeeder] =
        DeviceError{DeviceError::Code::noDocuments, "Document feeder out of documents"};
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_TRUE(waitForLog("Край на сканирането: успех, страници 1."));
    // The feeder is the first unit and is scanned without a select. The fallback then selects the
    // glass within the same session: one open and one close for two scans.
    EXPECT_EQ(a->calls, (std::vector<std::string>{"open", "scan", "select 0", "scan", "close"}));
}

// With no glass to fall back to, an empty feeder is started all the same, and the scanner's own
// message becomes the reason the scan ended.
TEST_F(Backend, FeederOnlyWithoutPaperStillStarts) {
    auto a = device("FeederOnly", {feeder(false)});
    a->script.completeError = DeviceError{DeviceError::Code::noDocuments, "Document feeder out of documents"};
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    ASSERT_TRUE(
        waitForLog("Край на сканирането: грешка от скенера: Document feeder out of documents, страници 0."));
    EXPECT_NE(backend_->lastScanText().find(
                  "FeederOnly: 0 страници - грешка от скенера: Document feeder out of documents."),
              std::string::npos);
}

// One request against a unit with the given resolutions and bit depths. What glass() sets
// otherwise stays, above all its own resolution of 150.
struct ConfigCase {
    std::string name;
    std::set<int> supported;
    std::set<int> depths;
    QueryParams params;
    std::string line; // the configuration line after "Скенер S: стъкло, "
};

inline void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class Configure : public BackendFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Configure, SetsTheUnit) {
    auto unit = glass();
    unit.supportedResolutions = GetParam().supported;
    unit.supportedBitDepths = GetParam().depths;
    auto a = device("S", {unit});
    start({a});
    // A copy, because the parameters of the case are const and every case needs the source added.
    auto params = GetParam().params;
    params["source"] = "0";
    EXPECT_EQ(onWorker([&] { return backend_->scan(params); }), "ok");
    EXPECT_TRUE(logHas("Скенер S: стъкло, " + GetParam().line)) << text::join(logMessages(), "\n");
}

// The nearest supported resolution wins: 250 is 10 from 240 but 50 from 300. At 200 and 300 both
// distances are 50 and the lower is taken. With no supported values the request passes as it is,
// 333. "high" is not a number, so the unit keeps its 150, even though its set is {75, 300}. Pixel
// type 0 uses 1 bit where the unit offers it and otherwise 8.
INSTANTIATE_TEST_SUITE_P(
    Table, Configure,
    ::testing::Values(
        ConfigCase{"TieGoesToTheLower",
                   {200, 300},
                   {8},
                   {{"resolution", "250"}},
                   "200 dpi, тип 1, 8 бита, област 8x11."},
        ConfigCase{
            "Nearest", {240, 300}, {8}, {{"resolution", "250"}}, "240 dpi, тип 1, 8 бита, област 8x11."},
        ConfigCase{"Exact", {75, 300}, {8}, {{"resolution", "300"}}, "300 dpi, тип 1, 8 бита, област 8x11."},
        ConfigCase{"EmptySetTakesTheRequest",
                   {},
                   {8},
                   {{"resolution", "333"}},
                   "333 dpi, тип 1, 8 бита, област 8x11."},
        ConfigCase{
            "ScannersOwn", {75, 300}, {8}, {{"resolution", "high"}}, "150 dpi, тип 1, 8 бита, област 8x11."},
        ConfigCase{"Colour", {150}, {1, 8}, {{"pixeltype", "2"}}, "150 dpi, тип 2, 8 бита, област 8x11."},
        ConfigCase{
            "BlackAndWhite", {150}, {1, 8}, {{"pixeltype", "0"}}, "150 dpi, тип 0, 1 бита, област 8x11."},
        ConfigCase{"BlackAndWhiteWithout1Bit",
                   {150},
                   {8},
                   {{"pixeltype", "0"}},
                   "150 dpi, тип 0, 8 бита, област 8x11."}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The fake scan does not complete by itself, so the removal is what ends it. The page received
// before that is still handed out and counted.
TEST_F(Backend, DeviceRemovedDuringAScanEndsIt) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    a->script.scanNeverCompletes = true;
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_TRUE(backend_->busy());
    EXPECT_EQ(backend_->lastScanText(), "Сканира се в момента (A), получени страници: 1.");
    main_.post([&] { browser_->remove(a); });
    // The removal is already queued and runs while onWorker pumps, so this request gets its "0"
    // from the scan's end, not from a finished scanner.
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    ASSERT_TRUE(waitForLog("Край на сканирането: скенерът изчезна по време на сканирането, страници 1."));
    EXPECT_NE(backend_->lastScanText().find("A: 1 страница - скенерът изчезна по време на сканирането."),
              std::string::npos);
}

// The rows of a page count in the encode budget from its first band, so the scanner waits for the
// encoder before the raw rows pass the limit by more than a band, and they are given back however
// the page ends.
TEST_F(Backend, APageCountsInTheEncodeBudgetFromItsFirstBandUntilItIsDone) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {
        FakeDevice::page(8, 4, 8, 2, 0x80, PixelDataType::gray, 8, 1, /*announcedHeight=*/10)};
    a->script.scanNeverCompletes = true;
    auto budget = std::make_shared<ByteBudget>(ICBackend::encodeLimit);
    start({a}, shortTimings(), nullptr, budget);
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    ASSERT_TRUE(main_.runUntil([&] { return a->bandsSent == 2; }, 5s));
    // 4 rows of 8 bytes each make 32 bytes. The announced height does not count: 10 rows would be
    // 80.
    EXPECT_EQ(budget->held(), 4u * 8) << "the rows so far of the page still put together";
    main_.post([&] { browser_->remove(a); });
    ASSERT_TRUE(waitForLog("Край на сканирането: скенерът изчезна по време на сканирането"));
    // The rows of a page that never finished must be given back too; bytes left in the budget
    // would narrow it for later scans.
    EXPECT_EQ(budget->held(), 0u);
}

// A height of 0 means the scanner does not know it. The first page ends when a band starts at row
// 0 again, and the second, with no band after it, ends with the scan.
TEST_F(Backend, PagesOfUnknownHeightEndWhenRowZeroComesAgain) {
    auto a = device("Hand");
    a->script.pages[FunctionalUnitType::flatbed] = {
        FakeDevice::page(8, 5, 8, 2, 0x80, PixelDataType::gray, 8, 1, 0),
        FakeDevice::page(8, 3, 8, 2, 0x80, PixelDataType::gray, 8, 1, 0)};
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}, {"format", "jpg"}}); }), "ok");
    // FF D8 is the marker a JPEG file starts with.
    EXPECT_EQ(decodedSignature(onWorker([&] { return backend_->next(); }), 2), "\xFF\xD8");
    EXPECT_EQ(decodedSignature(onWorker([&] { return backend_->next(); }), 2), "\xFF\xD8");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_TRUE(logHas("Страница 2: започва, 8x0, 8 бита на точка, 1 канала, 8 бита на канал."));
    EXPECT_TRUE(waitForLog("Край на сканирането: успех, страници 2."));
}

// A page is encoded strip by strip while its bands come in; however they come, the file is the one its
// finished rows give.
class BackendStripsAhead : public BackendFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // Wide enough for two PNG strips, whose cut is by bytes (and four JPEG strips, by rows).
    static constexpr std::int64_t width = 1024, announced = 400;

    // A run of rows as the scanner sends it. Bands may overlap; the one sent later gives the rows
    // their final bytes.
    struct Band {
        std::int64_t start, rows;
        int salt; // what tells its bytes from those of another band over the same rows
    };

    // The value differs with row, column and salt, so a misplaced or stale row shows in the file.
    // At row 100, column 0, salt 0 gives 700 mod 256 = 188 and salt 1 gives 801 mod 256 = 33.
    static std::uint8_t pixel(std::int64_t row, std::int64_t x, int salt) {
        return static_cast<std::uint8_t>(row * 7 + x * 3 + salt * 101);
    }

    // The page the bands make, as the scanner hands it out, beside the file its rows give.
    void expectTheFileOfItsRows(const std::vector<Band>& bands, std::chrono::milliseconds bandDelay = {}) {
        FakeDevice::Page page;
        // The buffer has room for all announced rows, 1024 x 400 = 409600 bytes. When the bands
        // stop earlier, the image below is made with the rows that came and the rest of the buffer
        // plays no part.
        auto pixels = std::make_shared<PixelBuffer>(static_cast<std::size_t>(width * announced));
        std::int64_t rows = 0;
        for (const Band& b : bands) {
            // FakeDevice::page builds a page of one band here, which supplies the layout and the
            // announced height. Its start row and its bytes are then replaced.
            BandData band = FakeDevice::page(width, b.rows, width, static_cast<int>(b.rows), 0,
                                             PixelDataType::gray, 8, 1, announced)
                                .bands.front();
            band.dataStartRow = b.start;
            for (std::int64_t r = 0; r < b.rows; ++r)
                for (std::int64_t x = 0; x < width; ++x) {
                    // One byte per pixel, so a row takes `width` bytes. `at` counts from the start
                    // of the band, and the page buffer adds the rows before the band. Bands are
                    // copied in sending order, so a later one overwrites an earlier one here as
                    // well.
                    const auto at = static_cast<std::size_t>(r * width + x);
                    (*band.dataBuffer)[at] = pixel(b.start + r, x, b.salt);
                    pixels->data()[static_cast<std::size_t>(b.start * width) + at] =
                        pixel(b.start + r, x, b.salt);
                }
            // The height is the furthest row reached, not the sum of the bands: a band over rows
            // 100 to 159 after 300 rows leaves it at 300.
            rows = std::max(rows, b.start + b.rows);
            page.bands.push_back(std::move(band));
        }
        const auto image =
            Image::make(width, rows, 8, 8, width, ColorSpace::gray(), PixelLayout::plain, pixels);
        // An ASSERT leaves only this helper, not the test that called it, so the tests call it as
        // their last step.
        ASSERT_TRUE(image);
        // The reference is the finished image encoded in one call, with the format under test. The
        // back-end's strips must give the same file byte for byte, not just a similar picture.
        const auto expected = Encode::page(*image, GetParam(), Encode::grey);
        ASSERT_TRUE(expected);

        auto a = device("A");
        a->script.pages[FunctionalUnitType::flatbed] = {page};
        a->script.bandDelay = bandDelay;
        start({a});
        EXPECT_EQ(onWorker([&] {
                      return backend_->scan({{"source", "0"}, {"format", GetParam()}, {"pixeltype", "1"}});
                  }),
                  "ok");
        const auto answer = onWorker([&] { return backend_->next(); });
        // Stops at the end answer "0", whose single character has no quotes to take off.
        ASSERT_GT(answer.size(), 2u);
        EXPECT_EQ(base64::decode(answer.substr(1, answer.size() - 2)), expected);
    }
};

// The plain case: 20 bands of 20 rows fill the announced 400 exactly.
TEST_P(BackendStripsAhead, BandsInOrder) {
    std::vector<Band> bands;
    for (std::int64_t start = 0; start < announced; start += 20)
        bands.push_back({start, 20, 0});
    expectTheFileOfItsRows(bands);
}

TEST_P(BackendStripsAhead, ABandOverRowsWhoseStripsWereEncodedAlready) {
    std::vector<Band> bands;
    for (std::int64_t start = 0; start < 300; start += 20)
        bands.push_back({start, 20, 0});
    // Rows 100 to 159 come a second time with other bytes, after rows 0 to 299 were sent. Strips
    // already encoded from the old bytes must not end up in the file.
    bands.push_back({100, 60, 1});
    for (std::int64_t start = 300; start < announced; start += 20)
        bands.push_back({start, 20, 0});
    // The pause between bands lets the encoder take the first strips before the band over them
    // comes (which it does not wait for: without it the page is right too, and proves less).
    expectTheFileOfItsRows(bands, 2ms);
}

// 300 of the 400 announced rows come before the scan ends. The file must have the height of the
// rows received, so strips made ahead cannot fix the height at 400.
TEST_P(BackendStripsAhead, APageThatEndsBeforeItsAnnouncedRows) {
    std::vector<Band> bands;
    for (std::int64_t start = 0; start < 300; start += 20)
        bands.push_back({start, 20, 0});
    expectTheFileOfItsRows(bands);
}

INSTANTIATE_TEST_SUITE_P(Formats, BackendStripsAhead, ::testing::Values("jpg", "png"));

TEST_F(Backend, ListingDuringAScanOpensNoSession) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    a->script.scanNeverCompletes = true;
    start({a});
    // This first listing stores the resolutions by name; the listing during the scan has to answer
    // from them, since the scanner's session is taken.
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["0","A","75,150,300,600"]])");
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    // Counted after the scan has opened its session, so the comparison below concerns the second
    // listing alone.
    auto opens = std::count(a->calls.begin(), a->calls.end(), "open");
    EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["0","A","75,150,300,600"]])");
    EXPECT_EQ(std::count(a->calls.begin(), a->calls.end(), "open"), opens);
    onWorker([&] {
        backend_->stop();
        // onWorker keeps the result in an optional, which cannot hold void, so the operation
        // returns a number nobody reads.
        return 0;
    });
    // The number of pages is left out of the match, as stop may come before or after the page is
    // counted.
    EXPECT_TRUE(logHas("Край на сканирането: изход, страници"));
    EXPECT_EQ(browser_->stops, 1);
}

// A listing still waiting for discovery when the back-end stops ends at once: the end of the program
// waits for every request, and discovery will not come any more.
TEST_F(Backend, AListingWaitingForDiscoveryEndsWhenTheBackEndStops) {
    auto timings = shortTimings();
    timings.discoveryAttempts = 600; // a minute of waiting for a scanner that never shows
    timings.discoveryPause = 100ms;
    start({}, timings);
    auto listing = onWorkerAsync([&] { return backend_->deviceList(); });
    ASSERT_TRUE(pumpUntil(listing, 300ms) == false); // still waiting
    auto stopping = onWorkerAsync([&] {
        backend_->stop();
        return 0;
    });
    ASSERT_TRUE(pumpUntil(stopping));
    // The limit of 10 s is well below the minute that 600 attempts with pauses of 100 ms would
    // take, so an answer in time means that stop ended the wait.
    ASSERT_TRUE(pumpUntil(listing, 10s));
    EXPECT_EQ(listing.get(), "[]");
}

// The panel takes the device while open; its pages are the request's, the last one of unknown height
// ending when the window closes, and the device comes back.
TEST_F(Backend, PanelHandsOutItsPagesAndEndsTheScanWhenClosed) {
    auto a = device("A");
    auto owned = std::make_unique<FakePanel>(main_);
    // The back-end takes ownership of the panel; this pointer is for driving it and is valid as
    // long as the back-end lives.
    auto* panel = owned.get();
    start({a}, shortTimings(), std::move(owned));
    // The delegate before the panel opens, kept to check at the end that the device reports to the
    // back-end again.
    auto* backend = a->delegate();
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}, {"showui", "true"}}); }), "ok");
    EXPECT_TRUE(logHas("Доп.настройка: отваря се панелът за A."));
    ASSERT_TRUE(panel->isOpen());
    EXPECT_TRUE(backend_->busy());
    panel->scanPage(FakeDevice::page(8, 4, 8, 2));
    // An announced height of 0 leaves this page open: no further band tells where it ends, so the
    // closing window has to finish it.
    panel->scanPage(FakeDevice::page(8, 3, 8, 2, 0x80, PixelDataType::gray, 8, 1, 0));
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    // The close handler is posted, not called here. It runs while the next request pumps the
    // queue, and that request then gets the second page.
    panel->close();
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    ASSERT_TRUE(waitForLog("Край на сканирането: прозорецът за доп.настройка е затворен, страници 2."));
    EXPECT_TRUE(logHas("Доп.настройка: прозорецът е затворен."));
    EXPECT_EQ(a->delegate(), backend);
    EXPECT_FALSE(backend_->busy());
}

// A scan in the panel that the device ends for the size of its page: that page is dropped, not
// encoded; the pages before it stay, and the panel goes on.
TEST_F(Backend, PanelDropsAPageTheDeviceEndedForItsSize) {
    auto a = device("A");
    auto owned = std::make_unique<FakePanel>(main_);
    auto* panel = owned.get();
    start({a}, shortTimings(), std::move(owned));
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}, {"showui", "true"}}); }), "ok");
    panel->scanPage(FakeDevice::page(8, 4, 8, 2));
    // The page has no known height and is still open when the error comes, so it is the one the
    // error concerns.
    panel->scanPage(FakeDevice::page(8, 3, 8, 2, 0x80, PixelDataType::gray, 8, 1, 0));
    panel->endScan(DeviceError{DeviceError::Code::tooLarge, "Страницата е по-голяма от 2048 MB"});
    EXPECT_TRUE(logHas("Доп.настройка: грешка от скенера: Страницата е по-голяма от 2048 MB"));
    EXPECT_TRUE(logHas("Страница 2: по-голяма от 2048 MB - пропуска се."));
    // The next page starts in the same panel after the error. A whole page of 4 rows in one band,
    // it must not be joined to the rows of the dropped one.
    panel->scanPage(FakeDevice::page(8, 4, 8, 4));
    panel->endScan(std::nullopt);
    panel->close();
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    ASSERT_TRUE(waitForLog("Край на сканирането: прозорецът за доп.настройка е затворен, страници 2."));
    // Two pages are handed out, but neither the dropped page nor the one after it is announced as
    // a ready page 2.
    EXPECT_FALSE(logHas("Страница 2: готова за next"));
}

TEST_F(Backend, SummaryCountsOnePageInTheSingular) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    start({a});
    // Before the first scan there is no summary, and the text is empty.
    EXPECT_EQ(backend_->lastScanText(), "");
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    EXPECT_EQ(onWorker([&] { return backend_->next(); }), "0");
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 1."));
    auto summary = backend_->lastScanText();
    // The first 16 bytes vary from run to run, so only their length is checked. Sizes are in
    // bytes, and a Cyrillic letter takes two in UTF-8, so the rest is measured from the literal
    // itself.
    ASSERT_EQ(summary.size(), 16 + std::string(", A: 1 страница - успех.").size());
    EXPECT_EQ(summary.substr(16), ", A: 1 страница - успех.") << summary;
}

// A caller that hears the end of the scan, on whatever thread tells it, finds the back-end idle and
// the summary of this scan in place: a page that sees "0" asks "/status" or the menu next.
TEST_F(Backend, TheEndReachesAWaitingCallerOnlyOnceTheSummaryIsInPlace) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    a->script.scanNeverCompletes = true;
    start({a});
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}}); }), "ok");
    EXPECT_NE(onWorker([&] { return backend_->next(); }), "0");
    // `busy` starts as true, the value the test rejects, so an answer that was not filled in
    // cannot pass.
    struct AtTheEnd {
        bool busy = true;
        std::string summary;
    };
    std::promise<AtTheEnd> heard;
    // Waits before the end, so the "0" comes from the scan's end itself, on the thread that ends it.
    auto wait = backend_->awaitNext([&](NextAnswer) {
        // Both values are read inside the callback, at the moment the end is told. Read after the
        // wait, they could have been set in between and the test would miss a wrong order.
        heard.set_value({backend_->busy(), backend_->lastScanText()});
    });
    ASSERT_TRUE(wait) << "the scan ended before the device was removed";
    main_.post([&] { browser_->remove(a); });
    auto end = heard.get_future();
    ASSERT_TRUE(pumpUntil(end));
    // A future gives its value once, so it is kept for the two checks.
    auto seen = end.get();
    EXPECT_FALSE(seen.busy);
    EXPECT_THAT(seen.summary,
                ::testing::EndsWith(", A: 1 страница - скенерът изчезна по време на сканирането."));
}

} // namespace
} // namespace mscan::testing
