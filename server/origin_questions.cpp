#include "server/origin_questions.h"

#include "base/concurrent_pool.h"
#include "core/log.h"
#include "server/origin_decision.h"
#include "server/origin_store.h"

namespace mscan {

OriginQuestions::OriginQuestions(Ask ask, OriginStore& store, ConcurrentPool& pool, Log& log,
                                 OriginQuestionTimings timings)
    : ask_(std::move(ask)), store_(store), pool_(pool), log_(log), timings_(timings) {}

void OriginQuestions::await(const std::string& origin, Decided decided) {
    if (auto answer = store_.answer(origin)) return tell({std::move(decided)}, *answer);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Asked again under the lock: an answer may have come since the look above.
        if (auto answer = store_.answer(origin)) return tell({std::move(decided)}, *answer);
        auto [at, isNew] = questions_.try_emplace(origin);
        at->second.waiting.push_back(std::move(decided));
        if (!isNew) return;
        id = at->second.id = ++lastId_;
    }
    log_.add("Въпрос към потребителя: страницата " + shownOrigin(origin) + " иска да използва скенерите.");
    std::weak_ptr<OriginQuestions> weak = weak_from_this();
    pool_.postAfter(timings_.answerWait, [weak, origin, id] {
        if (auto questions = weak.lock()) questions->settle(origin, id, false, false);
    });
    // Put outside the lock, as the asker may answer at once. The reply comes on the window's
    // thread; the answer is written to the file on the pool.
    auto dismiss = ask_(origin, [weak, origin, id](bool allowed) {
        if (auto questions = weak.lock()) {
            questions->pool_.post([weak, origin, id, allowed] {
                if (auto alive = weak.lock()) alive->settle(origin, id, allowed, true);
            });
        }
    });
    bool stillOpen = false;
    {
        std::lock_guard lock(mutex_);
        auto at = questions_.find(origin);
        if (at != questions_.end() && at->second.id == id) {
            at->second.dismiss = dismiss;
            stillOpen = true;
        }
    }
    // Ran out or answered while it was being put: nothing is left for the window to ask.
    if (!stillOpen && dismiss) dismiss();
}

std::size_t OriginQuestions::open() const {
    std::lock_guard lock(mutex_);
    return questions_.size();
}

void OriginQuestions::settle(const std::string& origin, std::uint64_t id, bool allowed, bool answered) {
    Question question;
    {
        std::lock_guard lock(mutex_);
        auto at = questions_.find(origin);
        if (at == questions_.end() || at->second.id != id) return; // settled already
        question = std::move(at->second);
        // Kept before the question goes, so that a request coming in between finds the answer.
        if (answered) store_.keep(origin, allowed);
        questions_.erase(at);
    }
    std::string shown = shownOrigin(origin);
    if (!answered) {
        log_.add("Въпросът за страницата " + shown + " остана без отговор: заявките ѝ са отказани.");
        if (question.dismiss) question.dismiss();
    } else {
        log_.add(allowed ? "Страницата " + shown + " може да използва скенерите."
                         : "Страницата " + shown + " няма достъп до скенерите.");
    }
    tell(std::move(question.waiting), answered && allowed);
}

void OriginQuestions::tell(std::vector<Decided> waiting, bool allowed) {
    for (auto& decided : waiting)
        pool_.post([decided = std::move(decided), allowed] { decided(allowed); });
}

} // namespace mscan
