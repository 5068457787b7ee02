// The page queue under concurrent "/next" callers.
#include "app/core/log.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "scanner/page_queue.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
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
    auto log = files::read(log_.file()).value_or("");
    EXPECT_NE(log.find("ms: Страница 1 е дадена на браузъра (0 KB).\n"), std::string::npos);
    EXPECT_NE(log.find("ms: Страница 2 е дадена на браузъра (2 KB).\n"), std::string::npos);
}

TEST_F(PageQueueTest, TwentyWaitingCallersGetEveryPageOnceInOrder) {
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
    // One hand-out line per page, numbered in the order they were taken.
    auto lines = text::split(files::read(log_.file()).value_or(""), "\n", true);
    ASSERT_EQ(lines.size(), std::size_t(pages));
    for (int i = 0; i < pages; ++i) {
        EXPECT_NE(lines[i].find("Страница " + std::to_string(i + 1) + " е дадена"), std::string::npos)
            << lines[i];
    }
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

} // namespace
} // namespace mscan
