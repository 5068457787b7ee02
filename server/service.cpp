// The service's life: its queues, starting on a port of the list, stopping.
#include "core/log.h"
#include "server/listener.h"
#include "server/port_choice.h"
#include "server/scan_owner.h"
#include "server/server.h"
#include "server/service_queue.h"
#include "server/stalled_peers.h"
#include "server/tls_connection.h"

#include <sched.h>
#include <thread>

namespace mscan {

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks about the calling thread. A process held to 2 of 8 cores gets 2 here. If the call
    // fails, the hardware count stands in, and since that may be 0 when unknown, it too is raised
    // to 1.
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

Server::Server(TlsIdentity identity, Log& log, std::shared_ptr<ScanBackend> backend, ConcurrentPool& pool,
               const Preferences* preferences, ServerTimings timings)
    : identity_(std::move(identity)), log_(log), backend_(std::move(backend)), pool_(pool),
      preferences_(preferences), timings_(timings), scanOwner_(std::make_shared<ScanOwner>()),
      stalled_(std::make_unique<StalledPeers>(timings.stalledPerPeer)),
      queue_(std::make_unique<ServiceQueue>()) {
    // At least one connection queue exists even when the timings ask for 0 threads.
    for (unsigned i = 0; i < std::max(timings_.threads, 1u); ++i)
        connectionQueues_.push_back(std::make_unique<ServiceQueue>());
}

Server::~Server() {
    // Closed without the "stopped" line: only stop() says that the service was stopped.
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard lock(listenerMutex_);
        // Swapped out under the lock but destroyed after it, so tearing a listener down never
        // happens with the mutex held.
        listeners.swap(listeners_);
    }
    // The order matters: listeners were opened on `*queue_` by reference, so they go before it.
    // Each queue's destructor closes its remaining members and joins its thread, unless it runs on
    // that very thread.
    listeners.clear();
    connectionQueues_.clear();
    queue_.reset();
}

bool Server::start(std::vector<std::uint16_t> candidates) {
    std::string contextError;
    auto context = makeServerContext(identity_, contextError);
    // The server owns the listeners and they are given these handlers, so a strong pointer here
    // could form a cycle that keeps the server alive. Once the server is gone, a late callback
    // does nothing.
    std::weak_ptr<Server> weak = weak_from_this();
    Listener::Handlers handlers;
    handlers.accepted = [weak](const std::shared_ptr<Connection>& connection) {
        if (auto server = weak.lock()) server->stalled_->admit(connection, connection->remoteOwner());
    };
    handlers.ready = [weak](std::shared_ptr<Connection> connection) {
        if (auto server = weak.lock()) server->read(std::move(connection));
    };
    // The listener's queue only accepts: however many handshakes are waiting, a new connection
    // is taken at once, and so counted against its user's share, closing that user's oldest
    // before its handshake has cost anything.
    std::vector<std::shared_ptr<ServiceQueue::Core>> queues;
    for (const auto& queue : connectionQueues_)
        queues.push_back(queue->core());

    // One attempt at one port, made by PortChoice::choose() below. Without a TLS context no
    // listener is opened, and each attempt logs the same context error.
    auto listen = [&](std::uint16_t p) -> PortChoice::Attempt {
        std::string error;
        PortChoice::Attempt attempt;
        if (!context) {
            error = contextError;
        } else {
            ListenerTimings timings{timings_.listenReady, ListenerTimings{}.descriptorRetry,
                                    timings_.handshake, timings_.sendStall};
            auto opened = Listener::open(*queue_, p, context, log_, handlers, timings, queues);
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

    auto chosen = PortChoice::choose(candidates, listen, log_,
                                     {timings_.probe, timings_.heldAttempts, timings_.heldPause});
    // A failed start leaves any earlier listener and port_ as they were.
    if (!chosen) return false;
    {
        std::lock_guard lock(listenerMutex_);
        // A repeated start replaces the earlier listener. The port changes under the same lock, so
        // port() can't see it half done.
        listeners_.clear();
        listeners_.push_back(std::move(chosen->listener));
        port_ = chosen->port;
    }
    log_.add("HTTPS сървърът слуша на порт " + std::to_string(chosen->port) + " (127.0.0.1 и ::1).");
    return true;
}

void Server::stop() {
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard lock(listenerMutex_);
        // Taking the list empties it, so a second stop() returns below without logging again.
        // port_ isn't touched.
        listeners.swap(listeners_);
    }
    if (listeners.empty()) return;
    for (auto& listener : listeners)
        listener->cancel();
    log_.add("HTTPS сървърът е спрян.");
}

// Takes the queues one after another, each time blocking until that queue's thread has run the
// closes. Called from such a thread, it would wait for itself forever. Each queue closes the
// members it has at that moment; one added later is not included.
void Server::closeConnections() {
    for (auto& queue : connectionQueues_)
        queue->closeMembers();
}

std::uint16_t Server::port() const {
    std::lock_guard lock(listenerMutex_);
    return port_;
}

bool Server::taken(std::uint16_t port, std::chrono::milliseconds perHost) {
    return PortChoice::taken(port, perHost);
}

} // namespace mscan
