// The user's answers about web pages: the file they are kept in, and the questions that make them.
#include "base/concurrent_pool.h"
#include "base/files.h"
#include "core/log.h"
#include "server/origin_questions.h"
#include "server/origin_store.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/log_messages.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::testing {
namespace {

// Checks OriginStore against a real file, then OriginQuestions on top of such a store, with the
// test playing the user. Each test works in a temporary folder of its own, which also holds its
// log. In the question tests, the asking callback parks each Reply until the test calls it, and
// the resulting decisions come back through the callbacks given to await. Those callbacks may run
// on other threads, so what they record is guarded by mutex_, and changed_ wakes the test waiting
// in waitFor.
class OriginFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's folders. Leftovers under the same name are removed below.
        dir_ = std::filesystem::temp_directory_path() /
               ("mscan-origins-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        log_ = std::make_unique<Log>(dir_ / "log");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A subfolder apart from the log, so a test that lists it sees the store's files alone. SetUp
    // does not create it: the first keep succeeds only if the store makes it.
    std::filesystem::path file() const { return dir_ / "data" / "origins.txt"; }

    std::filesystem::path dir_;
    std::unique_ptr<Log> log_;
};

TEST_F(OriginFiles, AnswersComeBackFromTheFile) {
    {
        OriginStore store(*log_, file());
        EXPECT_FALSE(store.answer("https://a.example"));
        EXPECT_TRUE(store.keep("https://a.example", true));
        EXPECT_TRUE(store.keep("http://127.0.0.1:8080", false));
        EXPECT_TRUE(store.keep("https://b.example", true));
        EXPECT_TRUE(store.forget("https://b.example"));
    }
    // Lines are ordered by origin, not by when they were kept: "http:" sorts before "https", so
    // the refusal kept second comes first. The forgotten origin leaves no line.
    EXPECT_EQ(testFile::text(file()).value_or(""),
              "refused=http://127.0.0.1:8080\nallowed=https://a.example\n");
    OriginStore again(*log_, file());
    EXPECT_EQ(again.answer("https://a.example"), true);
    EXPECT_EQ(again.answer("http://127.0.0.1:8080"), false);
    EXPECT_FALSE(again.answer("https://b.example"));
    EXPECT_EQ(again.allowed(), std::vector<std::string>{"https://a.example"});
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a line cannot hold stays out of the file, and what the file holds that is not an answer is
// skipped.
TEST_F(OriginFiles, FileTextTable) {
    EXPECT_EQ(OriginStore::text(
                  {{"https://a.example", true}, {"https://b.example", false}, {"https://x\ty", true}}),
              "allowed=https://a.example\nrefused=https://b.example\n");
    // The blank line, the noise and the empty origin are skipped. a.example appears twice and its
    // later line wins, so it ends as refused.
    auto parsed =
        OriginStore::parse("allowed=https://a.example\n\nnoise\nallowed=\nrefused=https://b.example\n"
                           "refused=https://a.example\n");
    EXPECT_EQ(parsed,
              (std::map<std::string, bool>{{"https://a.example", false}, {"https://b.example", false}}));
}

TEST_F(OriginFiles, ADamagedFileIsSetAsideAndReadsAsNoAnswers) {
    // A folder where the file belongs, then a file far larger than any answers.
    std::filesystem::create_directories(file());
    {
        OriginStore store(*log_, file());
        EXPECT_TRUE(store.allowed().empty());
        EXPECT_TRUE(store.keep("https://a.example", true));
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(file()));
    std::size_t asides = 0;
    // rfind with position 0 looks only at the start of the name, so each matching entry adds 1. A
    // total of 1 means the folder was moved aside once, not deleted.
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
        asides += entry.path().filename().string().rfind("origins.txt.damaged-", 0) == 0;
    EXPECT_EQ(asides, 1u);
    auto messages = logMessages(log_->file());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().rfind("На мястото на " + file().string() + " имаше ", 0), 0u)
        << messages.front();

    // Clears the set-aside folder too, so the second case starts from nothing but the oversized
    // file.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    {
        std::ofstream big(file());
        // The valid line is 26 bytes, so the file is 26 bytes over maxBytes. That line must not
        // count either: the file is rejected whole, not read up to the limit.
        big << "allowed=https://a.example\n" << std::string(OriginStore::maxBytes, 'x');
    }
    OriginStore store(*log_, file());
    EXPECT_FALSE(store.answer("https://a.example"));
}

// A reader never sees half a file: each change puts a whole new file in the place of the old one.
TEST_F(OriginFiles, EachChangeReplacesTheFileInOneStep) {
    OriginStore store(*log_, file());
    ASSERT_TRUE(store.keep("https://a.example", true));
    // Held open across the next keep. It pins the old inode, so the new file cannot reuse its
    // number, and it must still read the old text afterwards; rewriting in place would fail both
    // checks.
    std::ifstream before(file());
    struct stat old {};
    ASSERT_EQ(::stat(file().c_str(), &old), 0);
    ASSERT_TRUE(store.keep("https://b.example", true));
    struct stat now {};
    ASSERT_EQ(::stat(file().c_str(), &now), 0);
    EXPECT_NE(old.st_ino, now.st_ino);
    std::string held((std::istreambuf_iterator<char>(before)), {});
    EXPECT_EQ(held, "allowed=https://a.example\n");
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
        EXPECT_EQ(entry.path().filename(), "origins.txt") << "a temporary file was left";
}

// The questions, with a user who answers when the test says.
class Questions : public OriginFiles {
protected:
    void SetUp() override {
        OriginFiles::SetUp();
        store_ = std::make_unique<OriginStore>(*log_, file());
        OriginQuestionTimings timings;
        // wait() is virtual and is called from SetUp, not a constructor, so a derived fixture's
        // shorter time takes effect.
        timings.answerWait = wait();
        questions_ = std::make_shared<OriginQuestions>(
            [this](const std::string& origin, OriginQuestions::Reply reply) -> OriginQuestions::Dismiss {
                std::lock_guard lock(mutex_);
                // Both lists grow under one lock, so replies_[i] always belongs to asked_[i], and
                // a test that sees two questions can take both replies.
                asked_.push_back(origin);
                replies_.push_back(std::move(reply));
                changed_.notify_all();
                return [this] {
                    std::lock_guard lock(mutex_);
                    ++dismissed_;
                    changed_.notify_all();
                };
            },
            *store_, pool_, *log_, timings);
    }
    void TearDown() override {
        // The pool must have stopped before the folder goes, or a task still running could use
        // files that are being removed.
        questions_.reset();
        pool_.stop();
        pool_.waitStopped(std::chrono::milliseconds::max());
        OriginFiles::TearDown();
    }
    // Longer than waitFor's 10 seconds, so no question runs out while a test waits for something
    // else.
    virtual std::chrono::milliseconds wait() const { return std::chrono::seconds(60); }

    // Awaits `origin`; the decisions arrive in `decided`.
    void await(const std::string& origin) {
        questions_->await(origin, [this](bool allowed) {
            std::lock_guard lock(mutex_);
            decided_.push_back(allowed);
            changed_.notify_all();
        });
    }
    template <typename Condition>
    bool waitFor(Condition condition) {
        // The condition runs with mutex_ held, so it may read the recorded lists but must not lock
        // mutex_ itself.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), condition);
    }

    std::unique_ptr<OriginStore> store_;
    ConcurrentPool pool_;
    std::shared_ptr<OriginQuestions> questions_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    std::vector<OriginQuestions::Reply> replies_;
    std::vector<bool> decided_;
    int dismissed_ = 0;
};

TEST_F(Questions, RequestsOfOneOriginShareOneQuestionAndItsKeptAnswer) {
    for (int i = 0; i < 3; ++i)
        await("https://a.example");
    await("https://b.example");
    ASSERT_TRUE(waitFor([&] { return asked_.size() == 2; }));
    EXPECT_EQ(asked_, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(questions_->open(), 2u);
    OriginQuestions::Reply allowA, refuseB;
    {
        // Replies are copied out under the lock and called after it is released: a reply may run
        // the await callbacks at once, and they take mutex_ themselves.
        std::lock_guard lock(mutex_);
        allowA = replies_[0];
        refuseB = replies_[1];
    }
    allowA(true);
    allowA(false); // a second click of a closing window counts for nothing
    refuseB(false);
    ASSERT_TRUE(waitFor([&] { return decided_.size() == 4; }));
    // Three waiters on a.example and one on b.example make four decisions from two questions,
    // three of them true.
    EXPECT_EQ(std::count(decided_.begin(), decided_.end(), true), 3);
    EXPECT_TRUE(waitFor([&] { return questions_->open() == 0; }));
    EXPECT_EQ(store_->answer("https://a.example"), true);
    EXPECT_EQ(store_->answer("https://b.example"), false);
    // A second store reads the file afresh, so the answer was written out and not just remembered.
    EXPECT_EQ(OriginStore(*log_, file()).answer("https://a.example"), true);

    // Answered: no question any more.
    await("https://a.example");
    await("https://b.example");
    ASSERT_TRUE(waitFor([&] { return decided_.size() == 6; }));
    EXPECT_EQ(asked_.size(), 2u);
    // Dismissal is for questions taken down unanswered; these two were answered.
    EXPECT_EQ(dismissed_, 0);
}

class ShortQuestions : public Questions {
protected:
    std::chrono::milliseconds wait() const override { return std::chrono::milliseconds(200); }
};

TEST_F(ShortQuestions, AQuestionLeftOpenRefusesKeepsNothingAndIsAskedAgain) {
    await("https://a.example");
    await("https://a.example");
    ASSERT_TRUE(waitFor([&] { return decided_.size() == 2; }));
    EXPECT_EQ(decided_, (std::vector<bool>{false, false}));
    // One dismissal for two waiters, since they shared a question. It is waited for because it may
    // come after the decisions.
    EXPECT_TRUE(waitFor([&] { return dismissed_ == 1; }));
    EXPECT_FALSE(store_->answer("https://a.example"));
    EXPECT_EQ(questions_->open(), 0u);
    // The user's late answer to the question taken down counts for nothing.
    OriginQuestions::Reply late;
    {
        std::lock_guard lock(mutex_);
        late = replies_[0];
    }
    late(true);
    await("https://a.example");
    // A second question proves the late yes was not kept: a kept answer would have decided this
    // request without asking.
    ASSERT_TRUE(waitFor([&] { return asked_.size() == 2; }));
    EXPECT_FALSE(store_->answer("https://a.example"));
}

} // namespace
} // namespace mscan::testing
