#pragma once
// The running instances of this application: every instance queues for the session-bus name
// `bundleId`, so the bus lists them, the one holding the name first and the rest in the order
// they queued, and tells each one's process id. Without a session bus no instance is found.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mscan {

struct Instance {
    std::string busName; // the unique connection name, e.g. ":1.42"
    pid_t pid = 0;
};

class Instances final {
public:
    explicit Instances(std::string bundleId);

    // Queues this process for the name; it ends with the process. False without a session bus.
    bool join();

    // Every process queued for the name, in the bus's order, this one included. Any thread.
    std::vector<Instance> running() const;
    // running() without this process.
    std::vector<Instance> others() const;
    // The instance that a starting process hands over to: the first one queued ahead of this
    // process. Only instances that started earlier count, so two instances starting at the same
    // moment do not both give way; before join() every other instance counts.
    std::optional<Instance> ahead() const;

    // Ends the process of `instance` at once (SIGKILL) and waits up to `wait` until it has gone,
    // its descriptors (listening ports among them) closed: the signal is delivered at once, the
    // end comes a moment later. Refuses this process and pids that would name a process group.
    // True when the signal was sent.
    static bool forceEnd(const Instance& instance, std::chrono::milliseconds wait = {});

private:
    std::string bundleId_;
    bool joined_ = false;
};

} // namespace mscan
