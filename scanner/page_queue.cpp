/*
 * Matches callers waiting for a page with encoded pages, all under the one mutex of a shared core.
 * Appending a page, ending the scan, settling a loan and adding a caller each change that state
 * and then run the same matching step, which takes out the answers now due. Those answers, log
 * lines and progress reports go out after the lock is released, so whoever receives them may call
 * the queue again. Loans and wait handles hold only weak pointers to the core, and a generation
 * number makes leftovers of an earlier request fall away.
 */
#include "scanner/page_queue.h"

#include "base/semaphore.h"
#include "core/log.h"

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

namespace mscan {

namespace {

struct Page {
    std::size_t number; // 1 for the first page of the scan
    NextAnswer::Page bytes;
};

struct Waiter {
    std::uint64_t id;
    ScanBackend::NextReady ready;
};

// Answers decided under the lock, given after it.
using Handoffs = std::vector<std::pair<ScanBackend::NextReady, NextAnswer>>;

void give(Handoffs& due) {
    for (auto& [ready, answer] : due)
        ready(std::move(answer));
}

} // namespace

struct PageQueue::Core : std::enable_shared_from_this<PageQueue::Core> {
    explicit Core(Log& l) : log(l) {}

    // Pairs waiting callers with pages, or with "0" once nothing more can come (lock held).
    void dispatch(Handoffs& due) {
        // The longest waiting caller is served first. With no page ready, a lent page still holds
        // back the end, since it may return: if page 3 of 3 is lent when the scan ends, a waiter
        // stays queued until that loan is settled, then gets page 3 if it was not sent, or "0" if
        // it was.
        while (!waiters.empty()) {
            if (!ready.empty()) {
                due.emplace_back(std::move(waiters.front().ready), lend(std::move(ready.front())));
                ready.pop_front();
            } else if (!active && lent == 0) {
                due.emplace_back(std::move(waiters.front().ready), NextAnswer());
            } else {
                return;
            }
            waiters.pop_front();
        }
    }

    // Lock held, as lent changes here. The callback keeps the page, sharing its bytes, so an
    // unsent one can go back without being copied; an answer settled after the core is gone does
    // nothing.
    NextAnswer lend(Page page) {
        ++lent;
        auto bytes = page.bytes;
        return NextAnswer(std::move(bytes), [weak = weak_from_this(), gen = generation,
                                             page = std::move(page)](bool sent) mutable {
            if (auto core = weak.lock()) core->settle(gen, std::move(page), sent);
        });
    }

    void settle(Generation gen, Page page, bool sent) {
        Handoffs due;
        Told told;
        {
            std::lock_guard lock(mutex);
            // begin has set lent to 0, so counting down for an old loan would wrap the unsigned
            // count.
            if (gen != generation) return; // the request it belonged to has been replaced
            --lent;
            if (!sent) {
                // Back to its place at the head: before every page that came after it.
                auto at = std::find_if(ready.begin(), ready.end(),
                                       [&](const Page& p) { return p.number > page.number; });
                // Loans may come back in any order: with 4 ready, page 3 goes in before 4, and
                // page 2 after that before 3. With no later page ready, the place is the end.
                ready.insert(at, page);
            } else {
                ++handed;
                told = progress();
            }
            dispatch(due);
        }
        if (sent) {
            log.add("Страница " + std::to_string(page.number) + " е дадена на браузъра (" +
                    std::to_string(page.bytes->size() / 1024) + " KB).");
        }
        give(due);
        tell(told);
    }

    // A report and who hears it, made under the lock and told after it.
    using Told = std::pair<ProgressReport, Progress>;
    // Lock held: the listener is copied along with the numbers, so a later onProgress cannot
    // change it in mid-call, and the sequence follows the order of the changes.
    Told progress() { return {report, Progress{++reports, active, handed}}; }
    static void tell(const Told& told) {
        if (told.first) told.first(told.second);
    }

    Log& log;
    mutable std::mutex mutex;
    std::deque<Page> ready; // produced, not lent, in page order
    std::list<Waiter> waiters;
    std::size_t produced = 0;
    std::size_t lent = 0;
    std::size_t handed = 0; // pages whose answers were sent
    ProgressReport report;
    std::uint64_t reports = 0;
    bool active = false;
    Generation generation = 0;
    // Not reset by begin: callers queued before it stay queued, and their ids must remain unique.
    std::uint64_t lastWaiter = 0;
};

namespace {

class QueuedWait final : public ScanBackend::NextWait {
public:
    QueuedWait(std::weak_ptr<PageQueue::Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    void withdraw() override;

private:
    std::weak_ptr<PageQueue::Core> core_;
    std::uint64_t id_;
};

} // namespace

void QueuedWait::withdraw() {
    auto core = core_.lock();
    if (!core) return;
    std::lock_guard lock(core->mutex);
    // Searching by id makes it harmless to withdraw a caller that was already answered; an answer
    // already taken out for it is still given.
    std::erase_if(core->waiters, [this](const Waiter& w) { return w.id == id_; });
}

PageQueue::PageQueue(Log& log) : core_(std::make_shared<Core>(log)) {}

PageQueue::~PageQueue() = default;

PageQueue::Generation PageQueue::begin() {
    Core::Told told;
    Generation generation;
    {
        std::lock_guard lock(core_->mutex);
        core_->ready.clear();
        core_->produced = 0;
        core_->lent = 0;
        core_->handed = 0;
        core_->active = true;
        // From here on append, end and settle turn away whatever carries the old number, which is
        // what lets lent be zeroed with loans still out.
        generation = ++core_->generation;
        told = core_->progress();
    }
    Core::tell(told);
    return generation;
}

void PageQueue::onProgress(ProgressReport report) {
    std::lock_guard lock(core_->mutex);
    core_->report = std::move(report);
}

bool PageQueue::append(Generation generation, std::vector<std::uint8_t> bytes) {
    Handoffs due;
    {
        std::lock_guard lock(core_->mutex);
        // Checked under the same lock that adds the page, so the scan cannot end in between and no
        // page is added after its count was told.
        if (!core_->active || generation != core_->generation) return false;
        auto page = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        core_->ready.push_back({++core_->produced, std::move(page)});
        core_->dispatch(due);
    }
    give(due);
    return true;
}

std::optional<std::size_t> PageQueue::end(Generation generation,
                                          const std::function<void(std::size_t)>& beforeTold) {
    Handoffs due;
    Core::Told told;
    std::size_t count;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->active || generation != core_->generation) return std::nullopt;
        count = core_->produced;
        if (beforeTold) beforeTold(count);
        // Cleared before dispatch, which gives "0" only when the queue is inactive; the other way
        // round, waiting callers would be left unanswered.
        core_->active = false;
        core_->dispatch(due);
        told = core_->progress();
    }
    give(due);
    Core::tell(told);
    return count;
}

std::shared_ptr<ScanBackend::NextWait> PageQueue::awaitNext(ScanBackend::NextReady ready) {
    Handoffs due;
    std::shared_ptr<ScanBackend::NextWait> wait;
    {
        std::lock_guard lock(core_->mutex);
        auto id = ++core_->lastWaiter;
        core_->waiters.push_back({id, std::move(ready)});
        core_->dispatch(due);
        // If others were already queued, no page was ready and the end was not reached, so an
        // answer due here can only be this caller's own. It then gets a null handle, as there is
        // nothing left to withdraw.
        if (due.empty()) wait = std::make_shared<QueuedWait>(core_, id);
    }
    give(due);
    return wait;
}

std::string PageQueue::next() {
    Semaphore answered;
    std::optional<NextAnswer> answer;
    // The callback may use these locals by reference because this function does not go on until it
    // has run.
    awaitNext([&](NextAnswer a) {
        answer.emplace(std::move(a));
        answered.release();
    });
    answered.acquire();
    auto body = answer->body();
    answer->settle(true);
    return body;
}

std::size_t PageQueue::count() const {
    std::lock_guard lock(core_->mutex);
    return core_->produced;
}

PageQueue::Generation PageQueue::generation() const {
    std::lock_guard lock(core_->mutex);
    return core_->generation;
}

// Only a snapshot: the scan may end right after it, so append checks again.
bool PageQueue::accepting(Generation generation) const {
    std::lock_guard lock(core_->mutex);
    return core_->active && generation == core_->generation;
}

bool PageQueue::active() const {
    std::lock_guard lock(core_->mutex);
    return core_->active;
}

std::size_t PageQueue::waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiters.size();
}

} // namespace mscan
