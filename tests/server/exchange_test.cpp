// The HTTP exchange over a memory connection: collecting the head, the response bytes, the close.
#include "base/semaphore.h"
#include "core/app_info.h"
#include "tests/server/server_fixture.h"

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

// The delayed close is far away here, so a close that happens comes from the peer's side.
class Exchange : public ServerFixture {
protected:
    std::chrono::milliseconds closeAfterSend() const override { return 60s; }
};

// The delay here is short, so that the timed close falls well inside the 5s that a test waits for
// it.
class ExchangeClose : public ServerFixture {
protected:
    std::chrono::milliseconds closeAfterSend() const override { return 200ms; }
};

TEST_F(Exchange, ResponseHeadIsByteExact) {
    auto connection = connect();
    connection->deliver("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(connection->waitForSent(5s));
    // The raw bytes are matched, not parsed fields, and regex_match must consume all of them: a
    // header added, dropped or moved, or one byte after the body, fails. Only the date may vary.
    // The length 8 is that of the body "20261219".
    std::regex expected(
        "HTTP/1\\.1 200 OK\r\n"
        "Connection: close\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: 8\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
        "Access-Control-Allow-Origin: \\*\r\n"
        "Access-Control-Allow-Methods: \\*\r\n"
        "Access-Control-Allow-Headers: \\*\r\n"
        "Cache-Control: no-store\r\n"
        "Server: MERIVANTIS Scan for Mac\r\n"
        "\r\n"
        "20261219");
    EXPECT_TRUE(std::regex_match(connection->sent(), expected)) << connection->sent();
    // Head and body must leave in one send; a split answer would give the same bytes but a count
    // of 2.
    EXPECT_EQ(connection->sends(), 1);
}

// An answer that waits on nothing is made on the connection's own queue: a hop to the pool and
// back cost more than the answer. One that calls the back-end, which may block, is not.
TEST_F(Exchange, OnlyAnswersThatWaitOnNothingAreMadeOnTheConnectionsQueue) {
    struct Case {
        std::string head;
        bool onQueue;
    };
    // Each head gets a Host line below, so the bare "GET" becomes a malformed request line
    // followed by a header, and the OPTIONS case carries two headers.
    for (const auto& c :
         {Case{"GET /status HTTP/1.1", true}, Case{"GET /nothing HTTP/1.1", true},
          Case{"OPTIONS /scan HTTP/1.1\r\nOrigin: https://app.example", true}, Case{"GET", true},
          Case{"GET /devicelist HTTP/1.1", false}, Case{"GET /scan?source=0 HTTP/1.1", false}}) {
        SCOPED_TRACE(c.head);
        exchange(c.head + "\r\nHost: localhost");
        EXPECT_EQ(lastConnection_->sentOnQueue(), c.onQueue);
    }
    // Six requests and exactly two calls: the answers made on the queue never reached the
    // back-end.
    EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"deviceList", "scan"}));
}

TEST_F(Exchange, HeadArrivingOneByteAtATimeIsRoutedOnceComplete) {
    auto connection = connect();
    std::string request = "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (std::size_t i = 0; i < request.size(); ++i) {
        // Waiting for receive i + 1 before sending byte i gives each byte a receive of its own.
        // The request has 39 bytes, so at i = 38 the server has seen 38 of them and the check
        // below shows that it still has not answered.
        ASSERT_TRUE(connection->waitForReceives(static_cast<int>(i) + 1, 5s));
        EXPECT_EQ(connection->sends(), 0);
        connection->deliver(request.substr(i, 1));
    }
    ASSERT_TRUE(connection->waitForSent(5s));
    EXPECT_EQ(parseResponse(connection->sent()).body, backend_->page);
    EXPECT_EQ(backend_->calls(), std::vector<std::string>{"next"});
}

TEST_F(Exchange, BytesAfterTheHeadAreIgnoredAndTheHeadIsDecodedLossily) {
    auto connection = connect();
    // The two bad bytes stand where "/status" has "at". Each becomes its own U+FFFD, the bytes EF
    // BF BD, so the path matches no route and the answer is 404. A hex escape takes every hex
    // digit after it: "\xFEus" ends rightly only because 'u' is not one.
    connection->deliver("GET /st\xFF\xFEus HTTP/1.1\r\n\r\nbody that is never read");
    ASSERT_TRUE(connection->waitForSent(5s));
    EXPECT_EQ(parseResponse(connection->sent()).status, 404);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"GET /st\xEF\xBF\xBD\xEF\xBF\xBDus"});
}

TEST_F(Exchange, BareLineFeedsNeverEndAHead) {
    auto connection = connect();
    connection->deliver("GET /status HTTP/1.1\n\n");
    // The second receive shows that the bytes were read and judged incomplete. Without this wait
    // the checks could pass before the server had looked at them.
    ASSERT_TRUE(connection->waitForReceives(2, 5s));
    EXPECT_FALSE(connection->cancelled());
    // Only the end of the stream settles this connection, since the close delay is far off. No
    // request was complete, so nothing is logged either.
    connection->endStream();
    ASSERT_TRUE(connection->waitForCancel(5s));
    EXPECT_EQ(connection->sends(), 0);
    EXPECT_TRUE(logMessages().empty());
}

TEST_F(Exchange, HeadLargerThanTheLimitIsDroppedWithoutAnswer) {
    auto connection = connect();
    connection->deliver(std::string(Server::maxHeadBytes, 'a'));
    ASSERT_TRUE(connection->waitForReceives(2, 5s)); // exactly at the limit: still reading
    EXPECT_FALSE(connection->cancelled());
    // This brings the total to 40000 bytes. The limit must stay below that, or the subtraction
    // goes wrong and nothing passes the limit.
    connection->deliver(std::string(40000 - Server::maxHeadBytes, 'a'));
    ASSERT_TRUE(connection->waitForCancel(5s));
    EXPECT_EQ(connection->sends(), 0);
}

TEST_F(Exchange, PeerEndingBeforeTheHeadGetsNothing) {
    auto connection = connect();
    // One CRLF ends the request line; the head needs the empty line after it as well.
    connection->deliver("GET /status HTTP/1.1\r\n");
    connection->endStream();
    ASSERT_TRUE(connection->waitForCancel(5s));
    EXPECT_EQ(connection->sends(), 0);
    EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(Exchange, HeadAndEndOfStreamInOneCompletionIsStillAnswered) {
    auto connection = connect();
    connection->deliver("GET /status HTTP/1.1\r\n\r\n");
    // No wait stands between the two calls, so the end can reach the exchange together with the
    // head. A complete head has to win over the end of the stream, unlike in the test above, where
    // the head was cut short.
    connection->endStream();
    ASSERT_TRUE(connection->waitForSent(5s));
    EXPECT_EQ(parseResponse(connection->sent()).status, 200);
}

TEST_F(Exchange, HeadRequestCarriesTheGetLengthWithoutBody) {
    // The accented letter takes two bytes in UTF-8, so this list has 18 characters but a length of
    // 19.
    backend_->list = "[{\"name\":\"Épson\"}]";
    auto get = exchange("GET /devicelist HTTP/1.1");
    auto head = exchange("HEAD /devicelist HTTP/1.1");
    EXPECT_EQ(get.body, backend_->list);
    EXPECT_EQ(get.headers["Content-Length"], std::to_string(backend_->list.size()));
    EXPECT_EQ(head.headers["Content-Length"], get.headers["Content-Length"]);
    EXPECT_EQ(head.body, "");
}

TEST_F(Exchange, ContentLengthCountsBytesNotCharacters) {
    // Eight Cyrillic letters of two bytes each and two quotes make 16 + 2 = 18 bytes, against 10
    // characters.
    backend_->page = "\"Страница\"";
    auto r = exchange("GET /next HTTP/1.1");
    EXPECT_EQ(r.headers["Content-Length"], "18");
    EXPECT_EQ(r.body, backend_->page);
}

TEST_F(Exchange, PeerDataAfterTheAnswerClosesTheConnection) {
    auto connection = connect();
    connection->deliver("GET /status HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(connection->waitForSent(5s));
    // The first receive took the head; the second is the watch kept after the answer, and the
    // stray byte below completes it.
    ASSERT_TRUE(connection->waitForReceives(2, 5s));
    EXPECT_FALSE(connection->cancelled());
    connection->deliver("x");
    EXPECT_TRUE(connection->waitForCancel(5s));
}

TEST_F(ExchangeClose, SilentPeerIsClosedAfterTheDelay) {
    auto connection = connect();
    // Taken before the request goes out, so the measured time includes the whole delay and the
    // lower bound cannot fail through a slow start.
    auto askedAt = std::chrono::steady_clock::now();
    connection->deliver("GET /status HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(connection->waitForSent(5s));
    ASSERT_TRUE(connection->waitForCancel(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - askedAt, 200ms);
}

// Each connection holds its TLS state (tens of kilobytes): kept until the close delay, the
// connections of a few seconds' requests added up to megabytes.
TEST_F(Exchange, APeerThatLeavesAfterItsAnswerTakesItsConnectionAtOnce) {
    // One path is answered without the back-end and the other through it, as either way could
    // leave a reference behind.
    for (const std::string path : {"/status", "/next"}) {
        SCOPED_TRACE(path);
        auto gone = std::make_shared<Semaphore>();
        // Built by hand for the sake of its deleter, which signals when the last reference goes.
        // The deleter shares ownership of the semaphore, so a late release on another thread still
        // finds it.
        std::shared_ptr<MemoryConnection> connection(
            new MemoryConnection(queue_, Endpoint{Endpoint::Kind::hostPort, "127.0.0.1", 50000, {}}),
            [gone](MemoryConnection* c) {
                delete c;
                gone->release();
            });
        queue_.post([server = server_, connection] { server->read(connection); });
        connection->deliver("GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(connection->waitForSent(5s));
        ASSERT_TRUE(connection->waitForReceives(2, 5s)); // the watch for the peer's end
        connection->endStream();
        ASSERT_TRUE(connection->waitForCancel(5s));
        // The test gives up its own reference first; from here on only the server's side could
        // keep the connection alive.
        connection.reset();
        EXPECT_TRUE(gone->tryAcquireFor(5s)) << "the connection outlived its peer until the close delay";
    }
}

TEST_F(Exchange, DataForAServerThatIsGoneIsDropped) {
    auto connection = connect();
    // The read must be pending before the server goes, so that the data completes a receive whose
    // server no longer exists.
    ASSERT_TRUE(connection->waitForReceives(1, 5s));
    server_.reset();
    connection->deliver("GET /status HTTP/1.1\r\n\r\n");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Nothing is to be sent, so there is no event to wait for. A task posted behind the delivery
    // marks the point where the queue has dealt with it.
    queue_.post([&] {
        std::lock_guard lock(m);
        done = true;
        // Notifying under the lock keeps cv alive: the test cannot leave its wait, and destroy cv,
        // until the lock is released.
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(connection->sends(), 0);
    EXPECT_TRUE(backend_->calls().empty());
}

TEST(ReasonPhrase, TableAndFallback) {
    EXPECT_EQ(Server::reasonPhrase(200), "OK");
    EXPECT_EQ(Server::reasonPhrase(400), "Bad Request");
    EXPECT_EQ(Server::reasonPhrase(403), "Forbidden");
    EXPECT_EQ(Server::reasonPhrase(404), "Not Found");
    EXPECT_EQ(Server::reasonPhrase(500), "Internal Server Error");
    // 302 is not in the table, so it gets the phrase of 500.
    EXPECT_EQ(Server::reasonPhrase(302), "Internal Server Error");
}

using Stage = mscan::Exchange::Stage;

struct StageMove {
    Stage from;
    Stage to;
    bool allowed;
};

// The rules the table keeps: nothing is answered before its head, an answer is made once, the
// origin's wait alone goes back to the routes, and anything open may close.
TEST(ExchangeStages, TheTableAllowsTheExchangesRoadAlone) {
    // Moves to closed are left to the loop at the end, except closed to closed, which must be
    // refused.
    const StageMove moves[] = {
        {Stage::head, Stage::answering, true},      {Stage::head, Stage::asking, false},
        {Stage::head, Stage::paging, false},        {Stage::head, Stage::answered, false},
        {Stage::answering, Stage::asking, true},    {Stage::answering, Stage::paging, true},
        {Stage::answering, Stage::answered, true},  {Stage::answering, Stage::head, false},
        {Stage::asking, Stage::answering, true},    {Stage::asking, Stage::answered, true},
        {Stage::asking, Stage::paging, false},      {Stage::paging, Stage::answered, true},
        {Stage::paging, Stage::answering, false},   {Stage::paging, Stage::asking, false},
        {Stage::answered, Stage::answering, false}, {Stage::answered, Stage::answered, false},
        {Stage::answered, Stage::paging, false},    {Stage::closed, Stage::answered, false},
        {Stage::closed, Stage::closed, false},      {Stage::closed, Stage::head, false},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(std::to_string(int(move.from)) + " -> " + std::to_string(int(move.to)));
        // The qualified name is needed because the fixture called Exchange hides the class under
        // test.
        EXPECT_EQ(mscan::Exchange::mayMove(move.from, move.to), move.allowed);
    }
    // This relies on closed being the last stage and on the values running from 0 without gaps. A
    // stage added after closed would not be checked.
    for (int from = 0; from < int(Stage::closed); ++from)
        EXPECT_TRUE(mscan::Exchange::mayMove(Stage(from), Stage::closed)) << from;
}

// Drives an exchange without a server: the weak pointer is empty and the starting stage is given,
// so no head has to be read first.
class ExchangeAnswer : public ::testing::Test {
protected:
    std::shared_ptr<mscan::Exchange> answering() {
        return std::make_shared<mscan::Exchange>(connection_, std::weak_ptr<Server>(),
                                                 mscan::Exchange::Timings{}, Stage::answering);
    }

    // Declared before connection_, which is built from it; members are destroyed in reverse order,
    // so the fixture lets go of the connection before the queue ends.
    SerialQueue queue_{"server"};
    std::shared_ptr<MemoryConnection> connection_ = std::make_shared<MemoryConnection>(
        queue_, Endpoint{Endpoint::Kind::hostPort, "127.0.0.1", 50000, {}});
};

// A second response, or one after the close, would put two answers or bytes after the end on the
// wire: the exchange sends only the first.
TEST_F(ExchangeAnswer, RespondsOnceAndNeverAfterItsClose) {
    auto exchange = answering();
    exchange->respond("first");
    exchange->respond("second");
    ASSERT_TRUE(connection_->waitForSent(5s));
    // An exact match, so it also shows that nothing of the second response was appended.
    EXPECT_EQ(connection_->sent(), "first");
    EXPECT_EQ(exchange->stage(), Stage::answered);
    ASSERT_TRUE(connection_->waitForReceives(1, 5s)); // the watch for the peer's end
    connection_->endStream();
    ASSERT_TRUE(connection_->waitForCancel(5s));
    EXPECT_EQ(exchange->stage(), Stage::closed);

    // Paging may normally move on to answered, so when the late response is dropped, the close
    // alone is the reason.
    auto closed = std::make_shared<MemoryConnection>(queue_, Endpoint{});
    auto early = std::make_shared<mscan::Exchange>(closed, std::weak_ptr<Server>(),
                                                   mscan::Exchange::Timings{}, Stage::paging);
    early->close();
    early->respond("late");
    EXPECT_TRUE(closed->cancelled());
    EXPECT_EQ(closed->sends(), 0);
}

// The back-end's thread and the caller's may both try to end a "/next" at once: one move wins.
TEST_F(ExchangeAnswer, OneOfRacingMovesWins) {
    // A lost race shows only now and then, hence many rounds, each with a fresh exchange.
    for (int round = 0; round < 200; ++round) {
        auto exchange = answering();
        std::atomic<int> won{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield(); // all four start together
                // All four ask for the same move. The first turns answering into answered, and
                // answered to answered is not allowed, so the others get false. If the check and
                // the change were separate steps, two threads could pass the check and won would
                // reach 2.
                won += exchange->moveTo(Stage::answered) ? 1 : 0;
            });
        }
        go = true;
        // The threads use this round's locals by reference, and destroying a joinable std::thread
        // ends the program, so all are joined before the assertion may return.
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(won.load(), 1) << "round " << round;
    }
}

} // namespace
} // namespace mscan::testing
