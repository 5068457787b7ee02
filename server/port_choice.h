#pragma once
// Choosing the service's port: the first candidate that no other program answers on and whose
// listener opens, waiting for one still held by closed connections, with a log line for every
// port given up.

#include "server/listener.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mscan {

class Log;

struct PortChoiceTimings {
    // How long a probe waits for a connection, per probe host.
    std::chrono::milliseconds probe{500};
    // Attempts, and the pause before each, while a port is held by closed connections.
    int heldAttempts = 40;
    std::chrono::milliseconds heldPause{1000};
};

class PortChoice {
public:
    // One attempt to open the listener on a port: the listener, or nothing and whether the port
    // is bound by another socket. The attempt logs its other failures itself.
    struct Attempt {
        std::unique_ptr<Listener> listener;
        bool inUse = false;
    };
    using Listen = std::function<Attempt(std::uint16_t port)>;

    struct Chosen {
        std::uint16_t port;
        std::unique_ptr<Listener> listener;
    };
    // Tries `candidates` in order; blocks while probing and waiting. Nothing when none works.
    static std::optional<Chosen> choose(const std::vector<std::uint16_t>& candidates, const Listen& listen,
                                        Log& log, PortChoiceTimings timings = {});

    // Whether something already accepts TCP connections on `port` of this machine (127.0.0.1,
    // then ::1).
    static bool taken(std::uint16_t port, std::chrono::milliseconds perHost);
};

} // namespace mscan
