#pragma once
// Lists SANE's backends from helper processes, so that a backend that is slow, hangs or crashes
// holds back only its own devices. One shared helper goes through the backends one after another
// and reports each as soon as it has answered. A backend that takes longer than `sharedProbeLimit`
// there, or brings the helper down, is set aside: the shared helper is ended and a new one goes on
// without it, and the one set aside is listed from then on by a helper of its own, which may take
// up to `ownProbeLimit` and answers beside the passes. Helpers are kept from pass to pass, with
// their backends loaded, until the computer's USB devices change.
//
// No helper runs while this process has a session open or opening (the SANE runtime tells the
// discovery, its session watcher): a probe must not touch a scanner that is in use.

#include "base/concurrent_pool.h"
#include "scanner/sane/probe_helper.h"
#include "scanner/sane/sane_runtime.h"
#include "scanner/sane/sane_settings.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mscan {

class SaneDiscovery final : public SaneRuntime::SessionWatcher {
public:
    // Called on discovery threads; they must not call back into the discovery.
    struct Reports {
        // A backend's complete listing.
        std::function<void(BackendListing)> listed;
        // The shared helper has been through every backend of the pass; those set aside may still
        // be answering. Also when a pass could not run (paused, or the helper could not start).
        std::function<void(bool localOnly)> passEnded;
    };

    SaneDiscovery(std::vector<std::string> backends, const SaneSettings& settings, Reports reports);
    // Ends every helper and waits for them; no report follows.
    ~SaneDiscovery() override;
    SaneDiscovery(const SaneDiscovery&) = delete;
    SaneDiscovery& operator=(const SaneDiscovery&) = delete;

    // Starts a pass over every backend; ignored while one runs. Any thread.
    void startPass(bool localOnly);

    // Ends every helper and starts none until sessionsEnded; what they were listing is dropped.
    // Returns once no helper is left.
    void sessionsStarting() override;
    void sessionsEnded() override;

private:
    using Helper = std::shared_ptr<ProbeHelper>;

    void sharedRun(std::uint64_t generation, bool localOnly);
    void ownRun(std::uint64_t generation, bool localOnly, const std::string& backend);
    // The shared helper, or the own helper of `backend`, started if there is none; none while
    // paused, for an older generation, or when it cannot start.
    Helper helperFor(std::uint64_t generation, const std::string* backend);
    // Ends `helper` and forgets it, so that the next pass starts a fresh one.
    void retire(const Helper& helper);
    void deliver(std::uint64_t generation, BackendListing listing);
    // What a run of `generation` hands each listing to.
    std::function<void(BackendListing)> deliverer(std::uint64_t generation);
    // Starts the own run of `backend` unless one is under way; mutex held.
    void startOwnLocked(std::uint64_t generation, bool localOnly, const std::string& backend);
    // Ends every helper and waits until each is gone.
    void endAll(std::unique_lock<std::mutex>& lock);
    // The helpers, forgotten here; the caller ends them.
    std::vector<Helper> takeAllLocked();

    const std::vector<std::string> backends_;
    const SaneSettings settings_;
    const Reports reports_;

    std::mutex mutex_;
    std::condition_variable helpersGone_;
    Helper shared_;
    std::map<std::string, Helper> own_;
    std::set<std::string> setAside_;   // backends listed by helpers of their own
    std::set<std::string> ownRunning_; // ... of which these are being listed now
    std::size_t helpers_ = 0;          // helper processes not yet reaped
    std::uint64_t generation_ = 1;     // moves on when helpers are ended; older answers are dropped
    std::string usbSeen_;              // the USB devices when the helpers started
    bool paused_ = false;
    bool passRunning_ = false;
    bool ending_ = false;

    ConcurrentPool pool_; // last: joined before anything it uses goes
};

} // namespace mscan
