// Requests that overlap on the fake device layer: a "/scan" while another scan runs, several at once,
// and sessions that are closed while they still open.
#include "base/base64.h"
#include "tests/scanner/backend_fixture.h"

namespace mscan::testing {
namespace {

using ms = std::chrono::milliseconds;

struct Png {
    int width = 0, height = 0;
};

// The size a "/next" answer's PNG declares in its header; nothing for any other answer.
std::optional<Png> pngOf(const std::string& answer) {
    if (answer.size() < 2 || answer.front() != '"') return std::nullopt;
    auto bytes = base64::decode(answer.substr(1, answer.size() - 2));
    if (!bytes || bytes->size() < 24 || (*bytes)[1] != 'P') return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return int((*bytes)[at]) << 24 | int((*bytes)[at + 1]) << 16 | int((*bytes)[at + 2]) << 8 |
               int((*bytes)[at + 3]);
    };
    return Png{be32(16), be32(20)};
}

class Overlap : public BackendFixture {
protected:
    // Every page "/next" hands out until its "0".
    std::vector<std::string> allPages() {
        std::vector<std::string> pages;
        for (int i = 0; i < 20; ++i) {
            auto answer = onWorker([&] { return backend_->next(); });
            if (answer == "0") break;
            pages.push_back(answer);
        }
        return pages;
    }

    // The pages of the scan asked for last: `count` pages of `width` x `rows`, each whole.
    void expectPages(const std::vector<std::string>& pages, std::size_t count, int width, int rows) {
        EXPECT_EQ(pages.size(), count) << text::join(logMessages(), "\n");
        for (std::size_t i = 0; i < pages.size(); ++i) {
            auto png = pngOf(pages[i]);
            ASSERT_TRUE(png) << i;
            EXPECT_EQ(png->width, width) << "page " << i + 1 << " is not of the latest scan";
            EXPECT_EQ(png->height, rows) << "page " << i + 1 << " is not whole";
        }
    }

    std::string scan(const std::string& source = "0") {
        return onWorker([&] { return backend_->scan({{"source", source}}); });
    }
};

// A feeder of three pages, each `width` x 6 rows in bands of two.
std::vector<FakeDevice::Page> threePages(int width) {
    std::vector<FakeDevice::Page> pages;
    for (int i = 0; i < 3; ++i)
        pages.push_back(FakeDevice::page(width, 6, width, 2));
    return pages;
}

// --- a session closed while it opens ---

struct AbandonedCase {
    std::string name;
    std::function<void(FakeDevice::Script&)> slowOpen;
    bool listFirst = false; // a listing gives up on the open before the scan joins it
};

inline void PrintTo(const AbandonedCase& c, std::ostream* os) {
    *os << c.name;
}

class AbandonedOpen : public Overlap, public ::testing::WithParamInterface<AbandonedCase> {};

// The start gives up on the open and closes the session; the device drops the late open answer.
// The waiters of that open are answered all the same, and the next "/scan" opens afresh.
TEST_P(AbandonedOpen, LaterScanOpensAfresh) {
    auto a = device("A");
    GetParam().slowOpen(a->script);
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(8, 4, 8, 4)};
    start({a});
    if (GetParam().listFirst) {
        EXPECT_EQ(onWorker([&] { return backend_->deviceList(); }), R"([["0","A","default"]])");
    }
    EXPECT_EQ(scan(), "ok");
    EXPECT_TRUE(logHas("Скенерът не отговори до 60 s при старта."));
    EXPECT_TRUE(waitForLog("Край на сканирането: сканирането не тръгна, страници 0."));
    EXPECT_FALSE(backend_->busy());
    if (GetParam().listFirst) {
        EXPECT_EQ(logCount("Резолюции на A: "), 1u) << "the listing's waiter is answered once";
        EXPECT_TRUE(
            logHas("Резолюции на A: сесията не се отвори (Сесията е затворена, преди да се отвори)."));
    }

    a->script.openDelay = 0ms;
    a->script.openNeverAnswers = false;
    EXPECT_EQ(scan(), "ok");
    expectPages(allPages(), 1, 8, 4);
    EXPECT_EQ(std::count(a->calls.begin(), a->calls.end(), "open"), 2) << text::join(a->calls, ",");
    EXPECT_TRUE(waitForLog("Край на сканирането: успех, страници 1."));
    EXPECT_EQ(logCount("Скенерът не отговори до 60 s при старта."), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbandonedOpen,
    ::testing::Values(
        AbandonedCase{"OpenSlowerThanTheStartWait", [](FakeDevice::Script& s) { s.openDelay = 2s; }},
        AbandonedCase{"OpenThatNeverAnswers", [](FakeDevice::Script& s) { s.openNeverAnswers = true; }},
        AbandonedCase{"ListingGaveUpFirst", [](FakeDevice::Script& s) { s.openDelay = 2s; }, true}),
    [](const ::testing::TestParamInfo<AbandonedCase>& info) { return info.param.name; });

struct RemovedCase {
    std::string name;
    std::function<std::string(ICBackend&)> request;
    std::string line; // what the log says at once
};

inline void PrintTo(const RemovedCase& c, std::ostream* os) {
    *os << c.name;
}

class RemovedWhileOpening : public Overlap, public ::testing::WithParamInterface<RemovedCase> {};

// A scanner unplugged while its session opens: whoever waits for that open hears at once.
TEST_P(RemovedWhileOpening, AnswersTheWaiterAtOnce) {
    auto a = device("A");
    a->script.openNeverAnswers = true;
    auto timings = shortTimings();
    timings.resolutionsWait = 10s;
    timings.startWait = 10s;
    start({a}, timings);
    auto began = std::chrono::steady_clock::now();
    auto answer = onWorkerAsync([&] { return GetParam().request(*backend_); });
    ASSERT_TRUE(main_.runUntil([&] { return !a->calls.empty(); }, 5s));
    browser_->remove(a);
    ASSERT_TRUE(pumpUntil(answer));
    answer.get();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(waitForLog(GetParam().line)) << text::join(logMessages(), "\n");
    EXPECT_FALSE(logHas("Скенерът не отговори до 60 s при старта."));
    EXPECT_FALSE(backend_->busy());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemovedWhileOpening,
    ::testing::Values(RemovedCase{"Listing", [](ICBackend& b) { return b.deviceList(); },
                                  "Резолюции на A: сесията не се отвори (Скенерът вече не е наличен)."},
                      RemovedCase{
                          "ScanStart",
                          [](ICBackend& b) {
                              return b.scan({{"source", "0"}});
                          },
                          "Край на сканирането: скенерът изчезна по време на сканирането, страници 0."}),
    [](const ::testing::TestParamInfo<RemovedCase>& info) { return info.param.name; });

// --- a second "/scan" while a scan runs ---

struct ReplaceCase {
    std::string name;
    std::function<void(FakeDevice::Script&)> script;
    int bandsBefore; // bands of the first scan before the second request comes (three a page)
};

inline void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondScan : public Overlap, public ::testing::WithParamInterface<ReplaceCase> {};

// The device refuses a scan while one runs: the running one is cancelled, and the new one starts
// on the same session once the cancelled scan's completion has come. Nothing of the first scan, not
// its page in progress nor its completion, reaches the second.
TEST_P(SecondScan, OfTheSameScannerReplacesTheFirst) {
    auto a = device("A", {feeder(true)});
    a->script.pages[FunctionalUnitType::documentFeeder] = threePages(8);
    a->script.bandDelay = 5ms;
    GetParam().script(a->script);
    start({a});
    EXPECT_EQ(scan(), "ok");
    ASSERT_TRUE(main_.runUntil([&] { return a->bandsSent >= GetParam().bandsBefore; }, 5s));

    a->script.pages[FunctionalUnitType::documentFeeder] = threePages(16);
    a->script.completeDelay = 0ms;
    EXPECT_EQ(scan(), "ok");
    expectPages(allPages(), 3, 16, 6);
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 3."));
    EXPECT_EQ(logCount("Край на сканирането"), 1u) << text::join(logMessages(), "\n");
    EXPECT_FALSE(backend_->busy());

    auto first = std::find(a->calls.begin(), a->calls.end(), "scan");
    ASSERT_NE(first, a->calls.end());
    EXPECT_EQ(std::vector<std::string>(first, a->calls.end()),
              (std::vector<std::string>{"scan", "cancel", "scan", "close"}))
        << "one session for both scans";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecondScan,
    ::testing::Values(ReplaceCase{"MidPage", [](FakeDevice::Script&) {}, 2},
                      ReplaceCase{"SecondPage", [](FakeDevice::Script&) {}, 4},
                      ReplaceCase{"SlowCancel", [](FakeDevice::Script& s) { s.cancelDelay = 300ms; }, 2},
                      ReplaceCase{"AfterTheLastBand", [](FakeDevice::Script& s) { s.completeDelay = 10s; },
                                  9}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

TEST_F(Overlap, SecondScanOfAnotherScannerEndsTheFirstDevicesScan) {
    auto a = device("A", {feeder(true)}), b = device("B", {feeder(true)});
    a->script.pages[FunctionalUnitType::documentFeeder] = threePages(8);
    a->script.bandDelay = 5ms;
    a->script.cancelDelay = 200ms; // A's cancelled completion comes while B scans
    b->script.pages[FunctionalUnitType::documentFeeder] = threePages(16);
    b->script.bandDelay = 50ms;
    start({a, b});
    EXPECT_EQ(scan("0"), "ok");
    ASSERT_TRUE(waitForLog("Страница 2: започва"));
    EXPECT_EQ(scan("1"), "ok");
    expectPages(allPages(), 3, 16, 6);
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 3."));
    EXPECT_EQ(logCount("Край на сканирането"), 1u) << text::join(logMessages(), "\n");
    EXPECT_FALSE(a->scanning());
    EXPECT_FALSE(a->hasOpenSession());
    EXPECT_EQ(std::vector<std::string>(a->calls.end() - 2, a->calls.end()),
              (std::vector<std::string>{"cancel", "close"}));
}

// The panel holds the device: a direct scan of it waits for the window to close.
TEST_F(Overlap, SecondScanClosesThePanelFirst) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(16, 6, 16, 2)};
    auto owned = std::make_unique<FakePanel>(main_);
    auto* panel = owned.get();
    start({a}, shortTimings(), std::move(owned));
    auto* backend = a->delegate();
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}, {"showui", "true"}}); }), "ok");
    panel->scanPage(FakeDevice::page(8, 6, 8, 2));
    EXPECT_EQ(scan(), "ok");
    EXPECT_FALSE(panel->isOpen());
    EXPECT_EQ(a->delegate(), backend);
    expectPages(allPages(), 1, 16, 6);
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 1."));
    EXPECT_EQ(logCount("Край на сканирането"), 1u) << text::join(logMessages(), "\n");
    EXPECT_TRUE(logHas("Доп.настройка: прозорецът е затворен."));
}

// The panel's scan keeps the device until the window's close has been heard: the next scan sets the
// scanner up only after the close's line.
TEST_F(Overlap, TheNextScanBeginsAfterThePanelHasClosed) {
    auto a = device("A");
    a->script.pages[FunctionalUnitType::flatbed] = {FakeDevice::page(16, 6, 16, 2)};
    start({a}, shortTimings(), std::make_unique<FakePanel>(main_));
    EXPECT_EQ(onWorker([&] { return backend_->scan({{"source", "0"}, {"showui", "true"}}); }), "ok");
    // The panel opens the session, as the real one does: the next scan finds it open and goes on at
    // once when its turn comes.
    a->requestOpenSession();
    ASSERT_TRUE(main_.runUntil([&] { return a->hasOpenSession(); }, 5s));
    EXPECT_EQ(scan(), "ok");
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 1."));
    auto messages = logMessages();
    // The index of the first line that begins with `start`.
    auto line = [&](const std::string& start) {
        return std::find_if(messages.begin(), messages.end(),
                            [&](const auto& m) { return m.starts_with(start); }) -
               messages.begin();
    };
    auto closed = line("Доп.настройка: прозорецът е затворен.");
    ASSERT_LT(closed, std::ssize(messages));
    EXPECT_LT(closed, line("Скенер A: стъкло")) << text::join(messages, "\n");
}

// A triple click: three requests at once on an idle scanner. The last one scans; the scanner
// works for the next one.
TEST_F(Overlap, ThreeScansAtOnceThenANormalOne) {
    auto a = device("A", {feeder(true)});
    a->script.pages[FunctionalUnitType::documentFeeder] = threePages(8);
    a->script.bandDelay = 2ms;
    start({a});
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(onWorkerAsync([&] { return backend_->scan({{"source", "0"}}); }));
    for (auto& answer : answers) {
        ASSERT_TRUE(pumpUntil(answer));
        EXPECT_EQ(answer.get(), "ok");
    }
    expectPages(allPages(), 3, 8, 6);
    ASSERT_TRUE(waitForLog("Край на сканирането: успех, страници 3."));

    a->script.pages[FunctionalUnitType::documentFeeder] = threePages(16);
    EXPECT_EQ(scan(), "ok");
    expectPages(allPages(), 3, 16, 6);
    ASSERT_TRUE(main_.runUntil([&] { return logCount("Край на сканирането: успех, страници 3.") == 2; }, 5s));
    EXPECT_EQ(logCount("Край на сканирането"), 2u) << text::join(logMessages(), "\n");
    EXPECT_FALSE(logHas("Скенерът не отговори до 60 s при старта."));
    EXPECT_FALSE(backend_->busy());
}

} // namespace
} // namespace mscan::testing
