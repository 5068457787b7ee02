#include "scanner/scan_jobs.h"

#include <algorithm>
#include <iterator>

namespace mscan {

void ScanJobs::commit(std::shared_ptr<ScanJob> scan) {
    running_ = scan->generation;
    current_ = std::move(scan);
}

void ScanJobs::letGo(const ScanJob& replaced) {
    auto it =
        std::find_if(replaced_.begin(), replaced_.end(), [&](const auto& s) { return s.get() == &replaced; });
    if (it == replaced_.end()) return;
    // Out of the list before its turn ends, should the next in line replace it there; and alive
    // until its hold has ended, since the caller may be hearing a report in it.
    auto gone = std::move(*it);
    replaced_.erase(it);
    gone->leave();
}

void ScanJobs::letGoOn(const ScannerDevice& device) {
    auto kept = [&device](const auto& scan) { return scan->device.get() != &device; };
    auto first = std::stable_partition(replaced_.begin(), replaced_.end(), kept);
    std::vector<std::shared_ptr<ScanJob>> gone(std::make_move_iterator(first),
                                               std::make_move_iterator(replaced_.end()));
    replaced_.erase(first, replaced_.end());
    // Their holds end as they go here.
}

bool ScanJobs::inPanel() const {
    auto inPanel = [](const std::shared_ptr<ScanJob>& scan) {
        return scan && scan->state() == ScanJob::State::inPanel;
    };
    return inPanel(current_) || std::any_of(replaced_.begin(), replaced_.end(), inPanel);
}

void ScanJobs::ended(PageQueue::Generation generation) {
    auto running = running_.load();
    while (running != 0 && running <= generation && !running_.compare_exchange_weak(running, 0)) {
    }
}

} // namespace mscan
