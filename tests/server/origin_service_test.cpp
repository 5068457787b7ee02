// The service with the user's answers about pages: a page nobody has answered waits for the
// question, and a scan's pages go to the page that asked for the scan alone.
#include "server/origin_questions.h"
#include "server/origin_store.h"
#include "tests/server/server_fixture.h"

#include <condition_variable>

namespace mscan::testing {
namespace {

const std::string pageA = "http://127.0.0.1:8001";
const std::string pageB = "http://127.0.0.1:8002";

std::string from(const std::string& line, const std::optional<std::string>& origin) {
    return line + " HTTP/1.1" + (origin ? "\r\nOrigin: " + *origin : std::string());
}

class OriginService : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        store_ = std::make_shared<OriginStore>(*log_, dir_ / "origins.txt");
        OriginQuestionTimings timings;
        timings.answerWait = std::chrono::milliseconds(300);
        questions_ = std::make_shared<OriginQuestions>(
            [this](const std::string& origin, OriginQuestions::Reply reply) -> OriginQuestions::Dismiss {
                std::lock_guard lock(mutex_);
                asked_.push_back(origin);
                replies_[origin] = std::move(reply);
                changed_.notify_all();
                return [] {};
            },
            *store_, pool_, *log_, timings);
        server_->askAboutOrigins(store_, questions_);
    }

    // Waits for the question about `origin` and answers it.
    void answer(const std::string& origin, bool allowed) {
        OriginQuestions::Reply reply;
        {
            std::unique_lock lock(mutex_);
            ASSERT_TRUE(
                changed_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_.count(origin); }));
            reply = std::move(replies_[origin]);
            replies_.erase(origin);
        }
        reply(allowed);
    }
    Response answerOf(const std::shared_ptr<MemoryConnection>& connection) {
        EXPECT_TRUE(connection->waitForSent(std::chrono::seconds(5)));
        return parseResponse(connection->sent());
    }
    std::shared_ptr<MemoryConnection> ask(const std::string& line, const std::optional<std::string>& origin) {
        auto connection = connect();
        connection->deliver(from(line, origin) + "\r\n\r\n");
        return connection;
    }
    std::size_t askedCount() {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }

    std::shared_ptr<OriginStore> store_;
    std::shared_ptr<OriginQuestions> questions_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    std::map<std::string, OriginQuestions::Reply> replies_;
};

TEST_F(OriginService, APageWaitsForTheUsersAnswerAndIsNotAskedAgain) {
    auto list = ask("GET /devicelist", pageA);
    auto second = ask("GET /devicelist", pageA);
    answer(pageA, true);
    for (const auto& connection : {list, second}) {
        auto r = answerOf(connection);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, backend_->list);
        EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], pageA);
    }
    EXPECT_EQ(exchange(from("GET /scan?source=0", pageA)).status, 200);
    EXPECT_EQ(askedCount(), 1u);
    EXPECT_EQ(store_->answer(pageA), true);
}

TEST_F(OriginService, ARefusedPageIsRefusedWithoutAnotherQuestion) {
    auto scan = ask("GET /scan?source=0", pageB);
    answer(pageB, false);
    auto r = answerOf(scan);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Unauthorized " + pageB);
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(exchange(from("GET /devicelist", pageB)).status, 403);
    // "/status" tells it that the agent runs all the same.
    EXPECT_EQ(exchange(from("GET /status", pageB)).status, 200);
    EXPECT_EQ(askedCount(), 1u);
    EXPECT_TRUE(backend_->calls().empty());
    auto messages = logMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Отказана заявка от " + pageB), 2);
}

TEST_F(OriginService, AnUnansweredQuestionRefusesAndTheNextRequestAsksAgain) {
    auto r = exchange(from("GET /devicelist", pageA));
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(store_->answer(pageA));
    {
        std::lock_guard lock(mutex_);
        replies_.clear(); // the question taken down hears nothing more
    }
    auto again = ask("GET /devicelist", pageA);
    answer(pageA, true);
    EXPECT_EQ(answerOf(again).status, 200);
    EXPECT_EQ(askedCount(), 2u);
}

// The scan's pages go to the page that asked for the scan: another page's "/next" takes none, and
// the user's own program (no Origin) and a page do not take each other's.
TEST_F(OriginService, AScansPagesGoToItsOwnPageAlone) {
    ASSERT_TRUE(store_->keep(pageA, true));
    ASSERT_TRUE(store_->keep(pageB, true));
    struct Step {
        std::optional<std::string> scanBy;
        std::optional<std::string> nextBy;
        int status;
    };
    const std::vector<Step> steps{
        {pageA, pageB, 403},        {pageA, std::nullopt, 403},        {pageA, pageA, 200},
        {std::nullopt, pageA, 403}, {std::nullopt, std::nullopt, 200},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(exchange(from("GET /scan?source=0", step.scanBy)).status, 200);
        auto r = exchange(from("GET /next", step.nextBy));
        EXPECT_EQ(r.status, step.status) << step.scanBy.value_or("-") << " / " << step.nextBy.value_or("-");
    }
    auto calls = backend_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "next"), 2);
    auto messages = logMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Отказана заявка от програма без Origin"),
              messages.end());
}

// A back-end whose "/next" callers wait until the test hands out a page; a page whose answer was
// not sent goes to the next caller, as the page queue does.
class HeldPages final : public ScanBackend {
public:
    std::string deviceList() override { return "[]"; }
    std::string scan(const QueryParams&) override { return "ok"; }
    std::string next() override { return "0"; }
    bool busy() const override { return false; }
    std::shared_ptr<NextWait> awaitNext(NextReady ready) override {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(ready));
        changed_.notify_all();
        return nullptr;
    }
    bool waitForCallers(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_.size() >= count; });
    }
    // Hands the page to the first caller; one not sent goes to the next.
    void give(std::string bytes) {
        NextReady ready;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) return;
            ready = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
        }
        auto page = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        ready(NextAnswer(page, [this, bytes](bool sent) {
            if (!sent) give(bytes);
        }));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NextReady> waiting_;
};

// A page that began waiting before another page's scan was asked for still takes none of its pages.
TEST_F(OriginService, ACallerWaitingFromBeforeTheScanTakesNoneOfItsPages) {
    auto held = std::make_shared<HeldPages>();
    ServerTimings timings;
    server_ = std::make_shared<Server>(TlsIdentity{}, *log_, held, pool_, preferences_.get(), timings);
    server_->askAboutOrigins(store_, questions_);
    ASSERT_TRUE(store_->keep(pageA, true));
    ASSERT_TRUE(store_->keep(pageB, true));
    auto early = ask("GET /next", pageB);
    ASSERT_TRUE(held->waitForCallers(1));
    ASSERT_EQ(exchange(from("GET /scan?source=0", pageA)).status, 200);
    auto own = ask("GET /next", pageA);
    ASSERT_TRUE(held->waitForCallers(2));
    held->give("page");
    EXPECT_EQ(answerOf(early).status, 403);
    auto r = answerOf(own);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"cGFnZQ==\"");
}

} // namespace
} // namespace mscan::testing
