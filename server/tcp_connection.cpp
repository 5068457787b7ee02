/*
 * Drives one accepted socket from the service queue. receive and sendStream post a task that
 * installs a Receive or Send record; readMore and writeMore then take transport steps until one
 * would block, wait for the socket, and go on from the same record. finishReceive and finishSend
 * take the record away and call its handler, and closeNow does so for whatever is still in
 * progress. The records, closed_ and the timers' counters have no lock, so code that touches them
 * must run on the queue.
 */
#include "server/tcp_connection.h"

#include "server/peer_owner.h"

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace mscan {

namespace {

// One read asks the socket for at most this much at a time, so an idle connection holds no
// buffer and a busy one no more than this.
constexpr std::size_t readChunk = 16384;

Endpoint endpointOf(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return {Endpoint::Kind::other, {}, 0, "unknown"};
    auto address = remote.address();
    return {Endpoint::Kind::hostPort, address.to_string(), remote.port(), {}};
}

// Asked in the constructor, while both addresses can still be had: a closed socket has none. The
// peer's address goes first, then ours.
std::optional<uid_t> ownerOf(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return socketOwner(remote.data(), local.data());
}

} // namespace

std::shared_ptr<TcpConnection> TcpConnection::adopt(std::shared_ptr<ServiceQueue::Core> core,
                                                    asio::ip::tcp::socket socket) {
    std::shared_ptr<TcpConnection> connection(new TcpConnection(core, std::move(socket)));
    // Accepted while the queue ends: closed at once, so that nothing of it stays pending.
    if (!core->add(connection)) connection->closeNow();
    return connection;
}

TcpConnection::TcpConnection(std::shared_ptr<ServiceQueue::Core> core, asio::ip::tcp::socket socket)
    : core_(std::move(core)), socket_(std::move(socket)), remote_(endpointOf(socket_)),
      remoteOwner_(ownerOf(socket_)) {
    asio::error_code ignored;
    // The steps below call recv and send directly; on a blocking socket they would hold up the
    // queue instead of returning EAGAIN.
    socket_.non_blocking(true, ignored);
}

TcpConnection::~TcpConnection() = default;

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler done) {
    core_->post([self = shared_from_this(), minimum, maximum, done = std::move(done)]() mutable {
        if (self->closed_) {
            done({}, false, std::string("connection closed"));
            return;
        }
        // A maximum below the minimum is raised to it: with 10 and 4, room would otherwise reach 0
        // after 4 bytes, and a recv of 0 bytes returns 0, which readSome takes for the end of the
        // stream. One receive at a time: the assignment replaces an earlier record, handler
        // included.
        self->receive_ = Receive{minimum, std::max(maximum, minimum), std::move(done), {}};
        self->readMore();
    });
}

void TcpConnection::send(std::string bytes, SendHandler done) {
    // A plain send is a stream without further pieces, so it too ends this side's stream once the
    // bytes are out.
    sendStream(std::move(bytes), nullptr, std::move(done));
}

void TcpConnection::sendStream(std::string head, NextPiece next, SendHandler done) {
    core_->post([self = shared_from_this(), head = std::move(head), next = std::move(next),
                 done = std::move(done)]() mutable {
        if (self->closed_) {
            done(std::string("connection closed"));
            return;
        }
        self->send_ = Send{std::move(head), 0, false, std::move(done), std::move(next)};
        self->cork(true);
        self->writeMore();
    });
}

void TcpConnection::cancel() {
    // Seen by closed() at once, so a TLS handshake under way begins nothing more while the posted
    // close waits its turn.
    cancelRequested_.store(true, std::memory_order_relaxed);
    core_->post([self = shared_from_this()] { self->closeNow(); });
}

void TcpConnection::closeAfter(std::optional<std::chrono::milliseconds> delay) {
    if (core_->isCurrent()) return armDeadline(delay);
    core_->post([self = shared_from_this(), delay] { self->armDeadline(delay); });
}

void TcpConnection::armDeadline(std::optional<std::chrono::milliseconds> delay) {
    // Counted even when the deadline is just lifted, so an expiry already queued no longer
    // matches: one armed as 1 finds 2 and does nothing.
    ++deadlines_;
    if (closed_) return;
    if (!delay) {
        if (deadline_) deadline_->cancel();
        return;
    }
    if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(core_->io);
    deadline_->expires_after(*delay);
    // Held weakly, so a long deadline does not keep a finished connection alive.
    deadline_->async_wait([weak = weak_from_this(), armed = deadlines_](const asio::error_code& ec) {
        auto self = weak.lock();
        // A deadline replaced while its expiry was on its way is over.
        if (ec || !self || armed != self->deadlines_) return;
        self->closeNow();
    });
}

void TcpConnection::closeNow() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored); // pending waits complete with operation_aborted
    if (deadline_) deadline_->cancel();
    // The aborted socket waits still run later; they find the record gone and leave the handler
    // alone. The send's wait also stops sendWait_ then.
    if (receive_) finishReceive(false, std::string("connection cancelled"));
    if (send_) finishSend(std::string("connection cancelled"));
}

void TcpConnection::readMore() {
    while (receive_ && !closed_) {
        auto& r = *receive_;
        // With a maximum of 20000 the first read has room for 16384 bytes; if it fills, the next
        // has 3616.
        std::size_t room = std::min(readChunk, r.maximum - r.data.size());
        std::size_t old = r.data.size();
        r.data.resize(old + room);
        Step step = readSome(r.data.data() + old, room);
        r.data.resize(old + (step.status == Step::Status::done ? step.bytes : 0));
        switch (step.status) {
        case Step::Status::done:
            // The minimum decides when to stop, not how much is handed over: with a minimum of 1,
            // a first read of 500 bytes delivers all 500.
            if (r.data.size() >= r.minimum) return finishReceive(false, std::nullopt);
            continue;
        case Step::Status::ended:
            // The end of the stream is no error, even below the minimum: the handler gets what
            // came, with complete set.
            return finishReceive(true, std::nullopt);
        case Step::Status::failed:
            return finishReceive(false, step.error);
        case Step::Status::wantRead:
        case Step::Status::wantWrite:
            return waitFor(step.status, [self = shared_from_this()](bool ok) {
                if (!self->receive_) return;
                if (!ok) return self->finishReceive(false, std::string("connection closed"));
                self->readMore();
            });
        }
    }
}

// A send passes through four states, chosen afresh on each turn of the loop: bytes left to write,
// a next piece to ask for, the stream to end, all done. The state lives in the record, so the turn
// after a wait repeats the step that would have blocked.
void TcpConnection::writeMore() {
    while (send_ && !closed_) {
        auto& s = *send_;
        Step step;
        if (s.written < s.bytes.size()) {
            step = writeSome(s.bytes.data() + s.written, s.bytes.size() - s.written);
            if (step.status == Step::Status::done) {
                s.written += step.bytes;
                continue;
            }
        } else if (s.next) {
            s.bytes.clear();
            s.written = 0;
            s.next(s.bytes);
            // An empty piece marks the end; dropping the callable also lets go of what it captured
            // before the closing steps.
            if (s.bytes.empty()) s.next = nullptr;
            continue;
        } else if (!s.finished) {
            step = finishSending();
            if (step.status == Step::Status::done) {
                s.finished = true;
                // After the shutdown, not before: uncorking first could send the last partial
                // segment without the FIN.
                cork(false);
                continue;
            }
        } else {
            return finishSend(std::nullopt);
        }
        switch (step.status) {
        case Step::Status::wantRead:
        case Step::Status::wantWrite: {
            limitSendWait();
            return waitFor(step.status, [self = shared_from_this()](bool ok) {
                ++self->sendWaits_;
                if (self->sendWait_) self->sendWait_->cancel();
                if (!self->send_) return;
                if (!ok) return self->finishSend(std::string("connection closed"));
                self->writeMore();
            });
        }
        case Step::Status::ended:
            return finishSend(std::string("connection closed by the peer"));
        case Step::Status::failed:
            return finishSend(step.error);
        case Step::Status::done:
            break;
        }
    }
}

void TcpConnection::limitSendWait() {
    // The limit is per wait, not per send: with 5 seconds, a peer that makes room after 4 gets a
    // fresh 5 at the next wait, however long the whole answer takes.
    if (sendStall_.count() == 0) return;
    const std::uint64_t wait = sendWaits_;
    if (!sendWait_) sendWait_ = std::make_unique<asio::steady_timer>(core_->io);
    sendWait_->expires_after(sendStall_);
    sendWait_->async_wait([self = shared_from_this(), wait](const asio::error_code& ec) {
        // An expiry already on its way when the socket became ready belongs to a wait that is over.
        if (ec || wait != self->sendWaits_) return;
        self->closeNow();
    });
}

void TcpConnection::finishReceive(bool complete, std::optional<std::string> error) {
    // Moved out and cleared before the call: done may close the connection, and closeNow would
    // otherwise find the record and finish it again. receive_ must hold a value here.
    auto r = std::move(*receive_);
    receive_.reset();
    r.done(std::move(r.data), complete, std::move(error));
}

void TcpConnection::finishSend(std::optional<std::string> error) {
    auto s = std::move(*send_);
    send_.reset();
    s.done(std::move(error));
}

void TcpConnection::cork(bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(nativeHandle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void TcpConnection::waitFor(Step::Status wanted, std::function<void(bool ok)> then) {
    auto direction = wanted == Step::Status::wantWrite ? asio::ip::tcp::socket::wait_write
                                                       : asio::ip::tcp::socket::wait_read;
    // ok is false also for a wait that succeeded but whose handler runs after closeNow. The
    // captured self keeps the connection, and so the socket, alive until then.
    socket_.async_wait(direction, [self = shared_from_this(), then = std::move(then)](
                                      const asio::error_code& ec) { then(!ec && !self->closed_); });
}

TcpConnection::Step TcpConnection::readSome(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(nativeHandle(), buffer, size, 0);
        if (n > 0) return {Step::Status::done, static_cast<std::size_t>(n), {}};
        if (n == 0) return {Step::Status::ended, 0, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::Status::wantRead, 0, {}};
        return {Step::Status::failed, 0, std::strerror(errno)};
    }
}

TcpConnection::Step TcpConnection::writeSome(const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone is an error here, not a SIGPIPE for the process.
        ssize_t n = ::send(nativeHandle(), data, size, MSG_NOSIGNAL);
        if (n >= 0) return {Step::Status::done, static_cast<std::size_t>(n), {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::Status::wantWrite, 0, {}};
        return {Step::Status::failed, 0, std::strerror(errno)};
    }
}

TcpConnection::Step TcpConnection::finishSending() {
    // Ends the sending side alone: bytes already queued still go out before the FIN, and receive
    // goes on working.
    if (::shutdown(nativeHandle(), SHUT_WR) != 0) return {Step::Status::failed, 0, std::strerror(errno)};
    return {};
}

} // namespace mscan
