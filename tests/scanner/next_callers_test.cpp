// "/next" callers through the service and the back-end: a caller that leaves takes no page, a HEAD
// takes none, a page is taken only by its caller's end after the answer, and waiting callers hold
// no thread. The pages come from the advanced settings panel, which the test scans page by page,
// so a page is ready exactly when the test says.
#include "base/concurrent_pool.h"
#include "base/serial_queue.h"
#include "server/server.h"
#include "tests/scanner/backend_fixture.h"
#include "tests/server/memory_connection.h"
#include "tests/server/server_fixture.h"

namespace mscan::testing {
namespace {

class NextCallers : public BackendFixture {
protected:
    void SetUp() override {
        auto owned = std::make_unique<FakePanel>(main_);
        panel_ = owned.get();
        start({device("A")}, shortTimings(), std::move(owned));
        // The service shares the back-end the fixture owns. A page's caller that does not end its
        // connection would take the page only after a minute: here callers take it at once.
        ServerTimings timings;
        timings.callerEnd = 60s;
        server_ = std::make_shared<Server>(TlsIdentity{}, log_,
                                           std::shared_ptr<ScanBackend>(backend_.get(), [](ScanBackend*) {}),
                                           pool_, nullptr, timings);
        ASSERT_EQ(answer(request("GET /scan?source=0&showui=true")).body, "ok");
        ASSERT_TRUE(panel_->isOpen());
    }
    void TearDown() override {
        for (auto& c : connections_)
            c->cancel();
        if (panel_->isOpen()) panel_->close();
        main_.runUntil([] { return false; }, 50ms);
        server_.reset();
        BackendFixture::TearDown();
    }

    std::shared_ptr<MemoryConnection> request(const std::string& line) {
        auto connection = deliverRequest(queue_, server_, line, [this] { main_.post([] {}); });
        connections_.push_back(connection);
        return connection;
    }
    // A "/next" that is waiting for its page (it has asked for the receive that watches it).
    std::shared_ptr<MemoryConnection> waitingNext(const std::string& method = "GET") {
        auto connection = request(method + " /next");
        EXPECT_TRUE(connection->waitForReceives(2, 5s));
        return connection;
    }
    Response answer(const std::shared_ptr<MemoryConnection>& connection) {
        EXPECT_TRUE(main_.runUntil([&] { return connection->sends() > 0; }, 10s));
        return parseResponse(connection->sent());
    }
    void scanPage(std::uint8_t shade) { panel_->scanPage(FakeDevice::page(8, 4, 8, 4, shade)); }

    FakePanel* panel_ = nullptr;
    ConcurrentPool pool_{PoolLimits{8, std::chrono::milliseconds(10000)}};
    SerialQueue queue_{"server"};
    std::shared_ptr<Server> server_;
    std::vector<std::shared_ptr<MemoryConnection>> connections_;
};

TEST_F(NextCallers, CallersThatLeftTakeNothingAndTheOneThatStaysGetsEveryPageInOrder) {
    std::vector<std::shared_ptr<MemoryConnection>> gone;
    for (int i = 0; i < 10; ++i)
        gone.push_back(waitingNext());
    for (auto& c : gone)
        c->endStream();
    for (auto& c : gone)
        ASSERT_TRUE(c->waitForCancel(5s));

    std::vector<std::string> pages;
    auto stays = waitingNext();
    scanPage(0x10);
    pages.push_back(answer(stays).body);
    for (std::uint8_t shade : {0x20, 0x30}) {
        scanPage(shade);
        pages.push_back(answer(request("GET /next")).body);
    }
    panel_->close();
    EXPECT_EQ(answer(request("GET /next")).body, "0");

    for (auto& c : gone)
        EXPECT_EQ(c->sends(), 0);
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_GT(pages[i].size(), 2u) << i;
        EXPECT_EQ(pages[i].front(), '"') << i;
    }
    EXPECT_NE(pages[0], pages[1]);
    EXPECT_NE(pages[1], pages[2]);
    // Logged once the caller has ended its connection after the answer.
    ASSERT_TRUE(waitForLog("Страница 3 е дадена на браузъра"));
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(logCount("Страница " + std::to_string(n) + " е дадена на браузъра"), 1u) << n;
    EXPECT_EQ(logCount("е дадена на браузъра"), 3u);
}

// What a caller does once its answer is out, and whether that took the page.
struct AfterTheAnswer {
    std::string name;
    std::function<void(MemoryConnection&)> act;
    bool takes;
};

inline void PrintTo(const AfterTheAnswer& c, std::ostream* os) {
    *os << c.name;
}

class PageCallerEnd : public NextCallers, public ::testing::WithParamInterface<AfterTheAnswer> {};

TEST_P(PageCallerEnd, TakesThePageOrLeavesItForTheNext) {
    auto caller = waitingNext();
    caller->endAfterAnswer(false);
    scanPage(0x10);
    auto page = answer(caller).body;
    ASSERT_EQ(page.front(), '"');
    EXPECT_EQ(logCount("е дадена на браузъра"), 0u) << "given before its caller was done with it";
    GetParam().act(*caller);
    ASSERT_TRUE(caller->waitForCancel(5s));

    auto next = request("GET /next");
    panel_->close();
    EXPECT_EQ(answer(next).body, GetParam().takes ? "0" : page);
    ASSERT_TRUE(waitForLog("Страница 1 е дадена на браузъра"));
    EXPECT_EQ(logCount("е дадена на браузъра"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageCallerEnd,
    ::testing::Values(AfterTheAnswer{"EndsItsStream", [](MemoryConnection& c) { c.endStream(); }, true},
                      AfterTheAnswer{"SaysMoreAndEnds",
                                     [](MemoryConnection& c) {
                                         c.deliver("GET /next HTTP/1.1\r\n\r\n");
                                         c.endStream();
                                     },
                                     true},
                      AfterTheAnswer{"Resets", [](MemoryConnection& c) { c.resetStream(); }, false}),
    [](const ::testing::TestParamInfo<AfterTheAnswer>& info) { return info.param.name; });

// A HEAD answer carries no page, so the page stays for the caller after it.
TEST_F(NextCallers, AHeadTellsTheLengthAndLeavesThePage) {
    auto head = waitingNext("HEAD");
    scanPage(0x40);
    auto told = answer(head);
    EXPECT_EQ(told.status, 200);
    EXPECT_EQ(told.body, "");
    auto page = answer(request("GET /next"));
    EXPECT_EQ(told.headers["Content-Length"], std::to_string(page.body.size()));
    EXPECT_EQ(page.body.front(), '"');
    ASSERT_TRUE(waitForLog("Страница 1 е дадена на браузъра"));
    EXPECT_EQ(logCount("е дадена на браузъра"), 1u);
}

// With a pool of 8 threads, a thousand waiting callers would leave none for anything else if each
// held one.
TEST_F(NextCallers, AThousandWaitingCallersLeaveTheServiceFree) {
    std::vector<std::shared_ptr<MemoryConnection>> waiting;
    for (int i = 0; i < 1000; ++i)
        waiting.push_back(request("GET /next"));
    for (auto& c : waiting)
        ASSERT_TRUE(c->waitForReceives(2, 10s));
    EXPECT_EQ(answer(request("GET /status")).status, 200);
    EXPECT_EQ(answer(request("GET /devicelist")).status, 200);
    EXPECT_LE(pool_.threadCount(), 8u);

    scanPage(0x50);
    panel_->close();
    int pages = 0, ends = 0;
    for (auto& c : waiting) {
        auto body = answer(c).body;
        (body == "0" ? ends : pages) += 1;
    }
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(ends, 999);
}

} // namespace
} // namespace mscan::testing
