#include "scanner/sane/sane_discovery.h"

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace mscan {

namespace fs = std::filesystem;

namespace {

// The names in `folder`, in order; empty when it cannot be read.
std::string namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names)
        joined += name + "\n";
    return joined;
}

} // namespace

namespace {

// The helper program `name` beside the running executable; empty when there is none.
fs::path besideThisProgram(const char* name) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    fs::path helper = self.parent_path() / name;
    return access(helper.c_str(), X_OK) == 0 ? helper : fs::path();
}

} // namespace

fs::path defaultProbeHelper() {
    return besideThisProgram("merivantis-scan-probe");
}

fs::path defaultSessionHelper() {
    return besideThisProgram("merivantis-scan-session");
}

SaneDiscovery::SaneDiscovery(std::vector<std::string> backends, const SaneSettings& settings, Reports reports)
    : backends_(std::move(backends)), settings_(settings), reports_(std::move(reports)) {}

SaneDiscovery::~SaneDiscovery() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    endAll(lock);
}

void SaneDiscovery::startPass(bool localOnly) {
    std::vector<Helper> stale;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (passRunning_ || ending_) return;
        if (std::string usb = namesIn(settings_.usbDevices); usb != usbSeen_) {
            usbSeen_ = std::move(usb);
            stale = takeAllLocked();
        }
        if (!paused_) {
            started = passRunning_ = true;
            for (const auto& backend : setAside_)
                startOwnLocked(generation_, localOnly, backend);
            pool_.post([this, generation = generation_, localOnly] { sharedRun(generation, localOnly); });
        }
    }
    // Outside the lock: the last holder of a helper reaps it, which takes the lock.
    for (const auto& helper : stale)
        helper->kill();
    stale.clear();
    if (!started) reports_.passEnded(localOnly);
}

void SaneDiscovery::sessionsStarting() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    endAll(lock);
}

void SaneDiscovery::sessionsEnded() {
    std::lock_guard lock(mutex_);
    if (!ending_) paused_ = false;
}

std::vector<SaneDiscovery::Helper> SaneDiscovery::takeAllLocked() {
    std::vector<Helper> all;
    if (shared_) all.push_back(std::move(shared_));
    for (auto& [backend, helper] : own_) {
        if (helper) all.push_back(std::move(helper));
    }
    shared_.reset();
    own_.clear();
    return all;
}

void SaneDiscovery::endAll(std::unique_lock<std::mutex>& lock) {
    ++generation_;
    std::vector<Helper> ending = takeAllLocked();
    // A helper in use by a run ends its listing at once; the run lets go of it then.
    for (const auto& helper : ending)
        helper->kill();
    lock.unlock();
    ending.clear(); // helpers that no run holds are reaped here, outside the lock
    lock.lock();
    helpersGone_.wait(lock, [this] { return helpers_ == 0; });
}

void SaneDiscovery::sharedRun(std::uint64_t generation, bool localOnly) {
    auto listed = deliverer(generation);
    // Each round that fails sets one backend aside, so there are at most as many as backends.
    for (std::size_t round = 0; round <= backends_.size(); ++round) {
        Helper helper = helperFor(generation, nullptr);
        if (!helper) break;
        auto outcome =
            helper->list(localOnly, {settings_.sharedProbeLimit, settings_.probeStartLimit}, listed);
        if (outcome.complete) break;
        retire(helper);
        std::lock_guard lock(mutex_);
        // Ended from outside (a session opens): nobody is to blame for what was cut short.
        if (generation != generation_) break;
        // A helper that ended on no backend of its own cannot be helped by starting it again.
        if (outcome.unfinished.empty()) break;
        setAside_.insert(outcome.unfinished);
        startOwnLocked(generation, localOnly, outcome.unfinished);
        // The next round starts a helper without it; the backends before it answer again, at once.
    }
    bool report;
    {
        std::lock_guard lock(mutex_);
        passRunning_ = false;
        report = !ending_;
    }
    if (report) reports_.passEnded(localOnly);
}

void SaneDiscovery::ownRun(std::uint64_t generation, bool localOnly, const std::string& backend) {
    auto listed = deliverer(generation);
    if (Helper helper = helperFor(generation, &backend)) {
        auto outcome = helper->list(localOnly, {settings_.ownProbeLimit, settings_.probeStartLimit}, listed);
        // Timed out or gone: its devices stay as listed last, and the next pass tries a new helper.
        if (!outcome.complete) retire(helper);
    }
    std::lock_guard lock(mutex_);
    ownRunning_.erase(backend);
}

SaneDiscovery::Helper SaneDiscovery::helperFor(std::uint64_t generation, const std::string* backend) {
    std::lock_guard lock(mutex_);
    if (paused_ || generation != generation_ || settings_.probeHelper.empty()) return nullptr;
    Helper& slot = backend ? own_[*backend] : shared_;
    if (slot) return slot;
    std::vector<std::string> names;
    if (backend) {
        names.push_back(*backend);
    } else {
        std::copy_if(backends_.begin(), backends_.end(), std::back_inserter(names),
                     [this](const auto& name) { return !setAside_.count(name); });
        if (names.empty()) return nullptr;
    }
    std::unique_ptr<ProbeHelper> started = ProbeHelper::start(settings_.probeHelper, names);
    if (!started) return nullptr;
    ++helpers_;
    // The last holder reaps the process, then tells whoever waits for the helpers to be gone.
    slot = Helper(started.release(), [this](ProbeHelper* helper) {
        delete helper;
        std::lock_guard lock(mutex_);
        if (--helpers_ == 0) helpersGone_.notify_all();
    });
    return slot;
}

void SaneDiscovery::retire(const Helper& helper) {
    Helper forgotten;
    std::lock_guard lock(mutex_);
    helper->kill();
    if (shared_ == helper) forgotten = std::move(shared_);
    for (auto& [backend, own] : own_) {
        if (own == helper) forgotten = std::move(own);
    }
    // `forgotten` is not the last holder: the caller still has `helper`.
}

void SaneDiscovery::deliver(std::uint64_t generation, BackendListing listing) {
    std::lock_guard lock(mutex_);
    // Under the lock: once the helpers are ended, no listing of theirs can follow.
    if (generation == generation_ && !ending_) reports_.listed(std::move(listing));
}

std::function<void(BackendListing)> SaneDiscovery::deliverer(std::uint64_t generation) {
    return [this, generation](BackendListing listing) { deliver(generation, std::move(listing)); };
}

void SaneDiscovery::startOwnLocked(std::uint64_t generation, bool localOnly, const std::string& backend) {
    if (paused_ || generation != generation_ || ownRunning_.count(backend)) return;
    ownRunning_.insert(backend);
    pool_.post([this, generation, localOnly, backend] { ownRun(generation, localOnly, backend); });
}

} // namespace mscan
