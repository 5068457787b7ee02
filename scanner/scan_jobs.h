#pragma once
// The back-end's scan jobs and what their requests share: the current job, the replaced jobs that
// keep their device's lease until it has given them the report they are owed, the generation of
// the running scan, the gate that one scan start or full listing passes at a time, and whether the
// back-end has stopped. The jobs and the stop are the main thread's; the rest any thread's.

#include "base/semaphore.h"
#include "scanner/page_queue.h"
#include "scanner/scan_job.h"

#include <atomic>
#include <memory>
#include <vector>

namespace mscan {

class ScanJobs {
public:
    // --- main thread ---
    const std::shared_ptr<ScanJob>& current() const { return current_; }
    bool isCurrent(const ScanJob& scan) const { return current_.get() == &scan; }
    // The current job scans `device`.
    bool currentOn(const ScannerDevice& device) const {
        return current_ && current_->device.get() == &device;
    }
    // `scan` becomes the current job, and its generation the running scan's.
    void commit(std::shared_ptr<ScanJob> scan);
    // The current job leaves (none when there is none); the running scan ends only with ended().
    std::shared_ptr<ScanJob> takeCurrent() { return std::move(current_); }
    // A replaced job keeps its device until it is let go.
    void keep(std::shared_ptr<ScanJob> replaced) { replaced_.push_back(std::move(replaced)); }
    // Lets `replaced` go when it was kept: its hold ends, and the next in its device's line begins.
    void letGo(const ScanJob& replaced);
    // Lets go of the replaced jobs of `device`; a turn that then begins is no current job's.
    void letGoOn(const ScannerDevice& device);
    // The current job, or a replaced one, is in the settings panel.
    bool inPanel() const;
    // Set once the back-end stops: a request still on its way starts no scan and opens no session.
    bool stopped() const { return stopped_; }
    void stop() { stopped_ = true; }

    // --- any thread ---
    bool busy() const { return running_ != 0; }
    // The scan of `generation` is over, and so is one an earlier request committed: a request that
    // scans nothing still replaced it.
    void ended(PageQueue::Generation generation);
    Semaphore& gate() { return gate_; }
    // Set after the stop: pages still waiting for the encoder are dropped.
    const std::atomic<bool>& encodeStopped() const { return encodeStopped_; }
    void stopEncoding() { encodeStopped_ = true; }

private:
    std::shared_ptr<ScanJob> current_; // the job of the latest request that committed a device
    // Jobs replaced on their own device that still wait for a report of it (a cancelled scan's
    // completion, a unit selection, an open, the panel's close), holding its lease until it has
    // come; the job that replaced them waits in the lease's line.
    std::vector<std::shared_ptr<ScanJob>> replaced_;
    bool stopped_ = false;
    std::atomic<bool> encodeStopped_{false};
    // The generation of the request whose scan runs, 0 when none. Set when a request commits a
    // device, cleared only by ended().
    std::atomic<PageQueue::Generation> running_{0};
    // Scan starts and full listings, one at a time.
    Semaphore gate_{1};
};

} // namespace mscan
