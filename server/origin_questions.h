#pragma once
// The user's question for each origin that has no answer yet: one question per origin at a time,
// every request of that origin waiting on it without a thread. An answer is kept in the store; a
// question left open too long is taken down, its requests are refused and nothing is kept, so the
// next request asks again. Any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mscan {

class ConcurrentPool;
class Log;
class OriginStore;

// The longest a request waits for the user's answer: as long as a scan's start may wait for its
// scanner to open.
inline constexpr std::chrono::milliseconds originAnswerWait{60000};

struct OriginQuestionTimings {
    std::chrono::milliseconds answerWait = originAnswerWait;
};

class OriginQuestions : public std::enable_shared_from_this<OriginQuestions> {
public:
    // The user's reply to one question: true allows.
    using Reply = std::function<void(bool allowed)>;
    // Takes a question down without an answer.
    using Dismiss = std::function<void()>;
    // Puts the question for `origin` to the user and returns at once; `reply` runs at most once,
    // on any thread. The question goes when `dismiss`, its result, is called.
    using Ask = std::function<Dismiss(const std::string& origin, Reply reply)>;
    // What a waiting request hears: whether its origin may go on.
    using Decided = std::function<void(bool allowed)>;

    // Create with std::make_shared: timers and replies hold it weakly. `pool` runs the decided
    // requests and the time limits, and outlives this.
    OriginQuestions(Ask ask, OriginStore& store, ConcurrentPool& pool, Log& log,
                    OriginQuestionTimings timings = {});

    // Runs `decided` on the pool once `origin` has an answer: at once when the store has one, else
    // when the user answers the question (put now, or already open), or refused when the wait
    // runs out first.
    void await(const std::string& origin, Decided decided);

    // Questions open now.
    std::size_t open() const;

private:
    struct Question {
        std::uint64_t id = 0;
        Dismiss dismiss;
        std::vector<Decided> waiting;
    };

    // Ends the question `id` of `origin`, if still open: keeps `allowed` when the user gave it.
    void settle(const std::string& origin, std::uint64_t id, bool allowed, bool answered);
    void tell(std::vector<Decided> waiting, bool allowed);

    const Ask ask_;
    OriginStore& store_;
    ConcurrentPool& pool_;
    Log& log_;
    const OriginQuestionTimings timings_;

    mutable std::mutex mutex_;
    std::map<std::string, Question> questions_;
    std::uint64_t lastId_ = 0;
};

} // namespace mscan
