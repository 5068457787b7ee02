#include "scanner/page_queue.h"

#include "app/core/log.h"
#include "base/base64.h"

namespace mscan {

PageQueue::PageQueue(Log& log, PageQueueTimings timings) : log_(log), timings_(timings) {}

PageQueue::Generation PageQueue::begin() {
    std::lock_guard lock(cond_);
    pages_.clear();
    taken_ = 0;
    active_ = true;
    return ++generation_;
}

bool PageQueue::append(Generation generation, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(cond_);
        if (generation != generation_) return false;
        pages_.push_back(std::move(bytes));
    }
    changed_.notify_all();
    return true;
}

std::optional<std::size_t> PageQueue::end(Generation generation) {
    std::size_t count;
    {
        std::lock_guard lock(cond_);
        if (!active_ || generation != generation_) return std::nullopt;
        active_ = false;
        count = pages_.size();
    }
    changed_.notify_all();
    return count;
}

std::string PageQueue::next() {
    std::vector<std::uint8_t> bytes;
    {
        std::unique_lock lock(cond_);
        while (taken_ >= pages_.size()) {
            if (!active_) return "0";
            changed_.wait_for(lock, timings_.recheck);
        }
        bytes = std::move(pages_[taken_]);
        pages_[taken_] = {};
        ++taken_;
        log_.add("Страница " + std::to_string(taken_) + " е дадена на браузъра (" +
                 std::to_string(bytes.size() / 1024) + " KB).");
    }
    std::string answer;
    answer.reserve((bytes.size() + 2) / 3 * 4 + 2);
    answer += '"';
    answer += base64::encode(bytes.data(), bytes.size());
    answer += '"';
    return answer;
}

std::size_t PageQueue::count() const {
    std::lock_guard lock(cond_);
    return pages_.size();
}

PageQueue::Generation PageQueue::generation() const {
    std::lock_guard lock(cond_);
    return generation_;
}

bool PageQueue::active() const {
    std::lock_guard lock(cond_);
    return active_;
}

} // namespace mscan
