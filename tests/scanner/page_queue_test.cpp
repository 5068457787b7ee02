// The page queue under concurrent "/next" callers.
#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "scanner/page_queue.h"
#include "server/scan_backend.h"
#include "tests/fakes/file_text.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace mscan {
namespace {

class PageQueueTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("mscan-pages-" + std::to_string(getpid()));
    Log log_{dir_};
    PageQueue queue_{log_};
};

std::string json(const std::string& bytes) {
    return "\"" + base64::encode(bytes) + "\"";
}
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST_F(PageQueueTest, BeforeAnyScanAndAfterTheLastPageTheAnswerIsZero) {
    EXPECT_EQ(queue_.next(), "0");
    auto scan = queue_.begin();
    queue_.append(scan, bytes("first"));
    queue_.append(scan, bytes(std::string(2048, 'x')));
    ASSERT_EQ(queue_.end(scan), 2u);
    EXPECT_EQ(queue_.end(scan), std::nullopt); // once only
    EXPECT_EQ(queue_.next(), json("first"));
    EXPECT_EQ(queue_.next(), json(std::string(2048, 'x')));
    EXPECT_EQ(queue_.next(), "0");
    EXPECT_EQ(queue_.next(), "0");
    auto log = testFile::text(log_.file()).value_or("");
    EXPECT_NE(log.find("ms: Страница 1 е дадена на браузъра (0 KB).\n"), std::string::npos);
    EXPECT_NE(log.find("ms: Страница 2 е дадена на браузъра (2 KB).\n"), std::string::npos);
}

TEST_F(PageQueueTest, TwentyWaitingCallersGetEveryPageOnce) {
    constexpr int pages = 20;
    auto scan = queue_.begin();
    std::mutex m;
    std::vector<std::string> answers;
    std::vector<std::thread> callers;
    for (int i = 0; i < pages + 5; ++i) {
        callers.emplace_back([&] {
            auto answer = queue_.next();
            std::lock_guard lock(m);
            answers.push_back(answer);
        });
    }
    for (int i = 0; i < pages; ++i)
        queue_.append(scan, bytes("page " + std::to_string(i)));
    queue_.end(scan);
    for (auto& t : callers)
        t.join();

    ASSERT_EQ(answers.size(), std::size_t(pages + 5));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "0"), 5);
    for (int i = 0; i < pages; ++i) {
        EXPECT_EQ(std::count(answers.begin(), answers.end(), json("page " + std::to_string(i))), 1) << i;
    }
    // One hand-out line per page.
    auto log = testFile::text(log_.file()).value_or("");
    EXPECT_EQ(text::split(log, "\n", true).size(), std::size_t(pages));
    for (int i = 1; i <= pages; ++i)
        EXPECT_NE(log.find("Страница " + std::to_string(i) + " е дадена"), std::string::npos) << i;
}

// What asynchronous callers were answered, in the order they were.
struct Answers {
    std::vector<std::optional<NextAnswer>> got;
    ScanBackend::NextReady slot(std::size_t i) {
        if (got.size() <= i) got.resize(i + 1);
        return [this, i](NextAnswer a) { got[i].emplace(std::move(a)); };
    }
    std::string body(std::size_t i) const { return got.size() > i && got[i] ? got[i]->body() : "(none)"; }
};

// A page whose answer could not be sent goes back before the pages after it, and "0" waits until
// no page is lent any more; only pages sent are logged as given.
TEST_F(PageQueueTest, APageNotSentGoesBackToTheHeadAndTheEndWaitsForEveryLoan) {
    Answers a;
    auto scan = queue_.begin();
    queue_.awaitNext(a.slot(0));
    queue_.awaitNext(a.slot(1));
    queue_.append(scan, bytes("one"));
    queue_.append(scan, bytes("two"));
    queue_.append(scan, bytes("three"));
    EXPECT_EQ(a.body(0), json("one"));
    EXPECT_EQ(a.body(1), json("two"));

    a.got[0]->settle(false); // the caller had gone
    queue_.awaitNext(a.slot(2));
    EXPECT_EQ(a.body(2), json("one"));
    queue_.end(scan);
    a.got[2]->settle(true);
    queue_.awaitNext(a.slot(3));
    EXPECT_EQ(a.body(3), json("three"));
    a.got[3].reset(); // dropped unsettled: not sent
    queue_.awaitNext(a.slot(4));
    EXPECT_EQ(a.body(4), json("three"));
    a.got[4]->settle(true);

    auto last = queue_.awaitNext(a.slot(5));
    EXPECT_EQ(a.body(5), "(none)") << "page two is still lent";
    EXPECT_EQ(queue_.waiting(), 1u);
    a.got[1]->settle(true);
    EXPECT_EQ(a.body(5), "0");

    auto log = testFile::text(log_.file()).value_or("");
    EXPECT_EQ(text::split(log, "\n", true).size(), 3u) << log;
    for (const char* given : {"Страница 1 е дадена", "Страница 2 е дадена", "Страница 3 е дадена"})
        EXPECT_NE(log.find(given), std::string::npos) << given;
}

TEST_F(PageQueueTest, AWithdrawnCallerTakesNothingAndALoanOfAnEarlierScanIsForgotten) {
    Answers a;
    auto old = queue_.begin();
    auto gone = queue_.awaitNext(a.slot(0));
    ASSERT_TRUE(gone);
    gone->withdraw();
    queue_.append(old, bytes("kept"));
    EXPECT_EQ(a.body(0), "(none)");
    EXPECT_EQ(queue_.waiting(), 0u);
    EXPECT_EQ(queue_.awaitNext(a.slot(1)), nullptr); // answered at once: nothing to withdraw
    EXPECT_EQ(a.body(1), json("kept"));

    auto scan = queue_.begin();
    a.got[1]->settle(false); // back to a request that has been replaced: dropped
    queue_.end(scan);
    queue_.awaitNext(a.slot(2));
    EXPECT_EQ(a.body(2), "0");
    EXPECT_EQ(testFile::text(log_.file()).value_or(""), "");
}

// The earlier request's pages, and its end, may still be on the encode queue when the next begins.
TEST_F(PageQueueTest, NewScanForgetsThePagesAndTheEndOfTheLastOne) {
    auto old = queue_.begin();
    queue_.append(old, bytes("old"));
    auto scan = queue_.begin();
    EXPECT_GT(scan, old);
    EXPECT_FALSE(queue_.append(old, bytes("late")));
    EXPECT_TRUE(queue_.append(scan, bytes("new")));
    EXPECT_EQ(queue_.end(old), std::nullopt);
    EXPECT_TRUE(queue_.active());
    EXPECT_EQ(queue_.next(), json("new"));
    EXPECT_EQ(queue_.end(scan), 1u);
    EXPECT_EQ(queue_.next(), "0");
}

// A stop ends the scan while a page is still being encoded: the count it told stays true, and no
// page comes after the "0".
TEST_F(PageQueueTest, APageAfterItsScanEndedIsRefused) {
    auto scan = queue_.begin();
    queue_.append(scan, bytes("one"));
    EXPECT_EQ(queue_.end(scan), 1u);
    EXPECT_FALSE(queue_.accepting(scan));
    EXPECT_FALSE(queue_.append(scan, bytes("late")));
    EXPECT_EQ(queue_.next(), json("one"));
    EXPECT_EQ(queue_.next(), "0");
}

// What the page has of a scan, as the tray and the panel show it: a page counts once its answer was
// sent, a page sent after the end still counts, and a loan of a replaced request never does.
TEST_F(PageQueueTest, ProgressCountsThePagesSentOfTheLatestRequest) {
    std::vector<PageQueue::Progress> told;
    queue_.onProgress([&](const PageQueue::Progress& p) { told.push_back(p); });
    auto seen = [&] {
        std::vector<std::pair<bool, std::size_t>> states;
        for (const auto& p : told)
            states.emplace_back(p.active, p.handed);
        return states;
    };
    using States = std::vector<std::pair<bool, std::size_t>>;

    Answers a;
    auto old = queue_.begin();
    queue_.append(old, bytes("one"));
    queue_.append(old, bytes("two"));
    queue_.awaitNext(a.slot(0));
    a.got[0]->settle(false); // not sent: no count
    EXPECT_EQ(queue_.next(), json("one"));
    queue_.awaitNext(a.slot(1)); // "two", lent across the next request
    EXPECT_EQ(seen(), (States{{true, 0}, {true, 1}}));

    auto scan = queue_.begin();
    a.got[1]->settle(true);
    queue_.append(scan, bytes("three"));
    queue_.end(scan);
    EXPECT_EQ(queue_.next(), json("three"));
    EXPECT_EQ(seen(), (States{{true, 0}, {true, 1}, {true, 0}, {false, 0}, {false, 1}}));
    for (std::size_t i = 1; i < told.size(); ++i)
        EXPECT_GT(told[i].sequence, told[i - 1].sequence) << i;
}

} // namespace
} // namespace mscan
