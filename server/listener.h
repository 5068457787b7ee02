#pragma once
// One port of the service on the loopback interface: a socket on 127.0.0.1 and one on ::1, both
// with SO_REUSEADDR, accepting on the "server" queue. The accepted connections are spread over
// the connection queues in turn, each living on its own queue from then on, so that the TLS
// handshakes of many new connections run on more than one core. Each is handed on as a
// Connection: over TLS once its handshake has succeeded, or plain TCP when no TLS context is given
// (the exchange's own tests). Closed by cancel() or by destruction.

#include "server/connection.h"
#include "server/service_queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

class Log;

struct ListenerTimings {
    // How long open() waits for the sockets to be ready or to fail.
    std::chrono::milliseconds ready{3000};
    // While the process has no free file descriptor, accepting is retried this often.
    std::chrono::milliseconds descriptorRetry{100};
    // A peer that has not finished its TLS handshake this long after its connection was accepted
    // is closed: a stalled peer must not hold a descriptor for good.
    std::chrono::milliseconds handshake{10000};
    // A peer that takes none of an answer for this long is closed (see TcpConnection).
    std::chrono::milliseconds sendStall{30000};
};

class Listener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;
    struct Handlers {
        // Accepted, before the TLS handshake (may be empty); on the listener's queue.
        std::function<void(const std::shared_ptr<Connection>&)> accepted;
        // Ready for the exchange: its handshake has succeeded; on the connection's queue.
        ConnectionHandler ready;
    };

    struct Opened {
        std::unique_ptr<Listener> listener; // set when both sockets listen
        bool inUse = false;                 // the port is bound by another socket (EADDRINUSE)
        std::optional<std::string> error;   // any other failure, as the system describes it
    };

    // Opens `port` (0: a free port of the system's choice) and starts accepting on `queue`, with
    // the connections on `connectionQueues` in turn (none: on `queue` too). `log` receives the
    // failures that come after the listener is ready.
    static Opened open(ServiceQueue& queue, std::uint16_t port, std::shared_ptr<SSL_CTX> tls, Log& log,
                       Handlers handlers, ListenerTimings timings = {},
                       std::vector<std::shared_ptr<ServiceQueue::Core>> connectionQueues = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Closes both sockets; returns once they are closed, so the port is free for another program.
    // Connections already accepted are not touched. Idempotent.
    void cancel();
    std::uint16_t port() const { return port_; }

    struct State;

private:
    Listener(std::shared_ptr<State> state, std::uint16_t port);
    std::shared_ptr<State> state_;
    std::uint16_t port_;
};

} // namespace mscan
