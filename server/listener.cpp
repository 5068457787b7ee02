#include "server/listener.h"

#include "base/semaphore.h"
#include "base/unique_fd.h"
#include "core/log.h"
#include "server/tcp_connection.h"
#include "server/tls_connection.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <fcntl.h>

namespace mscan {

namespace {

using asio::ip::tcp;

enum class AcceptFailure { closed, transient, noDescriptors, fatal };

AcceptFailure classify(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return AcceptFailure::closed;
    if (ec.category() != asio::system_category()) return AcceptFailure::fatal;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::noDescriptors;
    // accept(2): errors of the connection being accepted, not of the listening socket.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptFailure::transient;
    default:
        return AcceptFailure::fatal;
    }
}

// No IPv6 on this machine (disabled at boot, or no ::1): the port is served on 127.0.0.1 alone.
bool noIpv6(const asio::error_code& ec) {
    return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
           ec.value() == EAFNOSUPPORT;
}

UniqueFd openReserve() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

} // namespace

struct Listener::State final : ServiceQueue::Member, std::enable_shared_from_this<Listener::State> {
    State(std::shared_ptr<ServiceQueue::Core> c, std::shared_ptr<SSL_CTX> t, Log& l, Handlers h,
          ListenerTimings timings, std::vector<std::shared_ptr<ServiceQueue::Core>> queues)
        : core(std::move(c)), v4(core->io), v6(core->io), retry(core->io), tls(std::move(t)), log(l),
          handlers(std::move(h)), timings(timings), connectionQueues(std::move(queues)),
          reserve(openReserve()) {
        if (connectionQueues.empty()) connectionQueues.push_back(core);
    }

    // Binds both sockets and starts accepting (queue only).
    Opened bindAll(std::uint16_t requested) {
        Opened outcome;
        auto fail = [&](const asio::error_code& ec) {
            if (ec == asio::error::address_in_use)
                outcome.inUse = true;
            else
                outcome.error = ec.message();
            closeNow();
            return std::move(outcome);
        };
        asio::error_code ec;
        listenOn(v4, tcp::endpoint(asio::ip::address_v4::loopback(), requested), ec);
        if (ec) return fail(ec);
        port = v4.local_endpoint(ec).port();
        if (ec) return fail(ec);
        listenOn(v6, tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
        if (ec && !noIpv6(ec)) return fail(ec);
        if (ec) {
            asio::error_code ignored;
            v6.close(ignored);
        }
        accept(v4);
        if (v6.is_open()) accept(v6);
        return outcome;
    }

    static void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& at, asio::error_code& ec) {
        acceptor.open(at.protocol(), ec);
        if (ec) return;
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }

    void accept(tcp::acceptor& acceptor) {
        // Accepted straight into the io_context of the queue the connection will live on.
        auto target = connectionQueues[nextQueue++ % connectionQueues.size()];
        acceptor.async_accept(target->io, [self = shared_from_this(), &acceptor,
                                           target](const asio::error_code& ec, tcp::socket socket) {
            if (self->closed) return;
            if (!ec) {
                self->exhausted = false;
                self->hand(target, std::move(socket));
                return self->accept(acceptor);
            }
            switch (classify(ec)) {
            case AcceptFailure::closed:
                return;
            case AcceptFailure::transient:
                return self->accept(acceptor);
            case AcceptFailure::noDescriptors:
                return self->waitForDescriptors(acceptor);
            case AcceptFailure::fatal:
                // Not restarted: the failure is only recorded.
                self->log.add("Порт " + std::to_string(self->port) + " на loopback: " + ec.message());
                return;
            }
        });
    }

    // On the listener's queue, so that the connection counts at once, however busy its own queue
    // is; what follows runs on its own queue, which its socket belongs to.
    void hand(const std::shared_ptr<ServiceQueue::Core>& target, tcp::socket socket) {
        // Answers are written whole, mostly in one segment: waiting for an acknowledgement first
        // (Nagle's algorithm against the peer's delayed ack) would hold each one back by ~40 ms.
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (!tls) {
            auto connection = TcpConnection::adopt(target, std::move(socket));
            connection->limitSendWaits(timings.sendStall);
            if (handlers.accepted) handlers.accepted(connection);
            target->post([connection, ready = handlers.ready] { ready(connection); });
            return;
        }
        auto connection = TlsConnection::adopt(target, std::move(socket), tls);
        if (!connection) return;
        connection->limitSendWaits(timings.sendStall);
        if (handlers.accepted) handlers.accepted(connection);
        // A queue that has ended has closed the connection already (adopt).
        target->post([connection, ready = handlers.ready, limit = timings.handshake] {
            connection->closeAfter(limit);
            connection->start([ready](std::shared_ptr<Connection> connection) {
                connection->closeAfter(std::nullopt); // the handshake ended in time
                ready(std::move(connection));
            });
        });
    }

    // The connection waits in the kernel's queue; accepting again at once would only spin.
    void waitForDescriptors(tcp::acceptor& acceptor) {
        if (!exhausted) {
            exhausted = true;
            // The log opens its file for each line: the reserve descriptor makes room for it.
            reserve.reset();
            log.add("Порт " + std::to_string(port) +
                    " на loopback: няма свободни файлови дескриптори - нови връзки ще се приемат, щом се "
                    "освободят.");
        }
        if (!reserve) reserve = openReserve();
        waiting.push_back(&acceptor);
        if (waiting.size() > 1) return; // the timer is already set
        retry.expires_after(timings.descriptorRetry);
        retry.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            auto due = std::move(self->waiting);
            self->waiting.clear();
            if (ec || self->closed) return;
            for (auto* a : due)
                self->accept(*a);
        });
    }

    void closeNow() override {
        if (closed) return;
        closed = true;
        asio::error_code ignored;
        v4.close(ignored);
        v6.close(ignored);
        retry.cancel();
    }

    std::shared_ptr<ServiceQueue::Core> core; // first: the io_context outlives the sockets
    tcp::acceptor v4;
    tcp::acceptor v6;
    asio::steady_timer retry;
    std::vector<tcp::acceptor*> waiting;
    std::shared_ptr<SSL_CTX> tls;
    Log& log;
    const Handlers handlers;
    const ListenerTimings timings;
    std::vector<std::shared_ptr<ServiceQueue::Core>> connectionQueues;
    std::size_t nextQueue = 0;
    UniqueFd reserve;
    std::uint16_t port = 0;
    bool exhausted = false;
    bool closed = false;
};

Listener::Opened Listener::open(ServiceQueue& queue, std::uint16_t port, std::shared_ptr<SSL_CTX> tls,
                                Log& log, Handlers handlers, ListenerTimings timings,
                                std::vector<std::shared_ptr<ServiceQueue::Core>> connectionQueues) {
    auto state = std::make_shared<State>(queue.core(), std::move(tls), log, std::move(handlers), timings,
                                         std::move(connectionQueues));
    if (!queue.core()->add(state)) return {nullptr, false, std::string("the service has ended")};

    // What the queue found, handed over to the waiting caller.
    struct Handover {
        std::mutex mutex;
        std::optional<Opened> outcome;
        Semaphore signal;
    };
    auto handover = std::make_shared<Handover>();
    bool posted = queue.post([state, handover, port] {
        auto outcome = state->bindAll(port);
        {
            std::lock_guard lock(handover->mutex);
            handover->outcome = std::move(outcome);
        }
        handover->signal.release();
    });
    Opened result;
    if (!posted) {
        result.error = "the service has ended";
        return result;
    }
    if (!handover->signal.tryAcquireFor(timings.ready)) {
        queue.post([state] { state->closeNow(); });
        return result; // no failure was reported: nothing to add to "does not work"
    }
    std::lock_guard lock(handover->mutex);
    result = std::move(*handover->outcome);
    if (!result.inUse && !result.error) result.listener.reset(new Listener(state, state->port));
    return result;
}

Listener::Listener(std::shared_ptr<State> state, std::uint16_t port)
    : state_(std::move(state)), port_(port) {}

Listener::~Listener() {
    cancel();
}

void Listener::cancel() {
    auto& core = *state_->core;
    if (core.isCurrent()) {
        state_->closeNow();
        return;
    }
    auto closed = std::make_shared<Semaphore>();
    if (!core.post([state = state_, closed] {
            state->closeNow();
            closed->release();
        })) {
        return; // the queue has ended and closed everything itself
    }
    closed->acquire();
}

} // namespace mscan
