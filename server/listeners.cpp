// The service's side of the ports: choosing a port of the list, opening the TLS listener on it,
// waiting for a port still held by closed connections, probing for other programs, stopping.
#include "app/core/log.h"
#include "base/unique_fd.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/service_queue.h"
#include "server/tls_connection.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace mscan {

namespace {

// One attempt to open the TLS listener on `port`: the listener, or nothing and whether the port
// is held by another socket. Failures other than "in use" are logged.
struct Attempt {
    std::unique_ptr<Listener> listener;
    // True only beside a null listener. A null listener with false here means another failure, or
    // that the sockets were not ready in time.
    bool inUse = false;
};

// Whether a plain TCP connection to `address` is accepted within `wait`.
bool accepts(const sockaddr* address, socklen_t length, std::chrono::milliseconds wait) {
    // Non-blocking, so that connect returns at once and the poll below, not the system's own
    // connect timeout, limits the wait.
    UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Worked out again on each pass, so that a poll interrupted by a signal goes on with what
        // is left of `wait` instead of starting over. Zero left still gets one poll that returns
        // at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        int error = 0;
        socklen_t size = sizeof error;
        // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, ECONNREFUSED when nobody listens.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        return error == 0;
    }
}

} // namespace

Server::Server(TlsIdentity identity, Log& log, std::shared_ptr<ScanBackend> backend, ConcurrentPool& pool,
               const Preferences* preferences, ServerTimings timings)
    : identity_(std::move(identity)), log_(log), backend_(std::move(backend)), pool_(pool),
      preferences_(preferences), timings_(timings), queue_(std::make_unique<ServiceQueue>()) {}

Server::~Server() {
    // Closed without the "stopped" line: only stop() says that the service was stopped.
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard lock(listenerMutex_);
        listeners.swap(listeners_);
    }
    // Destroying a listener closes its sockets on the queue and waits for that, so this comes
    // while the queue still runs and after the mutex is released.
    listeners.clear();
    queue_.reset();
}

bool Server::start(std::vector<std::uint16_t> candidates) {
    std::string contextError;
    auto context = makeServerContext(identity_, contextError);
    // The listeners belong to the server, so a strong pointer in their handler would be a cycle
    // that keeps both alive. A connection that comes after the server has gone is dropped.
    std::weak_ptr<Server> weak = weak_from_this();
    auto onConnection = [weak](std::shared_ptr<Connection> connection) {
        if (auto server = weak.lock()) server->read(std::move(connection), {});
    };

    auto listen = [&](std::uint16_t p) -> Attempt {
        std::string error;
        Attempt attempt;
        // Without this check a null context would reach Listener::open, which takes it to mean
        // plain TCP.
        if (!context) {
            error = contextError;
        } else {
            // The timings follow the order of the fields in ListenerTimings; sendStall is left out
            // and keeps its default. No connection queues are given, so the connections live on
            // `queue_` too.
            auto opened = Listener::open(
                *queue_, p, context, log_, onConnection,
                ListenerTimings{timings_.listenReady, ListenerTimings{}.descriptorRetry, timings_.handshake});
            if (opened.listener) {
                attempt.listener = std::move(opened.listener);
                return attempt;
            }
            attempt.inUse = opened.inUse;
            if (opened.error) error = *opened.error;
        }
        if (!error.empty()) log_.add("Порт " + std::to_string(p) + " на loopback: " + error);
        return attempt;
    };

    for (auto p : candidates) {
        auto name = std::to_string(p);
        // Probed before binding, because "in use" alone cannot tell a running program from closed
        // connections. A port that answers is skipped without waiting.
        if (taken(p, timings_.probe)) {
            log_.add("Порт " + name + " е зает от друга програма.");
            continue;
        }
        auto attempt = listen(p);
        if (!attempt.listener && attempt.inUse) {
            log_.add("Порт " + name + " още е задържан от затворени връзки - изчаква се до 40 секунди.");
            // Each round probes again, as another program may take the port meanwhile; such a
            // round counts as an attempt but opens nothing.
            for (int i = 1; i <= timings_.heldAttempts; ++i) {
                if (taken(p, timings_.probe)) continue; // the probe took its time: no pause
                std::this_thread::sleep_for(timings_.heldPause);
                attempt = listen(p);
                // Only a port still in use is worth another round. Any other failure goes on to
                // the next candidate.
                if (attempt.listener || !attempt.inUse) break;
            }
        }
        if (!attempt.listener) {
            log_.add("Порт " + name + " не става.");
            continue;
        }
        {
            std::lock_guard lock(listenerMutex_);
            // One listener at most is kept: one left from an earlier start is destroyed here,
            // which closes its port.
            listeners_.clear();
            listeners_.push_back(std::move(attempt.listener));
            port_ = p;
        }
        log_.add("HTTPS сървърът слуша на порт " + name + " (127.0.0.1 и ::1).");
        return true;
    }
    return false;
}

void Server::stop() {
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard lock(listenerMutex_);
        // Taken out under the lock and cancelled outside it, since cancel() may wait for the
        // queue. A second stop() finds the list empty and logs nothing.
        listeners.swap(listeners_);
    }
    if (listeners.empty()) return;
    for (auto& listener : listeners)
        listener->cancel();
    log_.add("HTTPS сървърът е спрян.");
}

std::uint16_t Server::port() const {
    std::lock_guard lock(listenerMutex_);
    return port_;
}

// One answering address is enough, as the listener binds the port on both. The hosts are tried in
// turn, so a `perHost` of 200 ms can take up to 400 ms.
bool Server::taken(std::uint16_t port, std::chrono::milliseconds perHost) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (accepts(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, perHost)) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return accepts(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, perHost);
}

} // namespace mscan
