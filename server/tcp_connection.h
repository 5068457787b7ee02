#pragma once
// A Connection over a TCP socket of the "server" queue. Every operation is posted onto the queue,
// so receive, send and cancel may be called from any thread; the work itself is done with
// non-blocking reads and writes whenever the socket is ready. TlsConnection runs TLS over the same
// machinery by replacing the three transport steps.

#include "server/connection.h"
#include "server/service_queue.h"

// A standard header before any of Asio's: Asio chooses how it allocates (aligned_alloc or
// operator new) from a macro the standard library defines, and every file must choose alike.
#include <atomic>
#include <cstddef>
// Asio
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mscan {

class TcpConnection : public Connection,
                      public ServiceQueue::Member,
                      public std::enable_shared_from_this<TcpConnection> {
public:
    // Takes over an accepted socket of `core`'s io_context. Runs on the queue.
    static std::shared_ptr<TcpConnection> adopt(std::shared_ptr<ServiceQueue::Core> core,
                                                asio::ip::tcp::socket socket);
    ~TcpConnection() override;

    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler done) override;
    void send(std::string bytes, SendHandler done) override;
    void sendStream(std::string head, NextPiece next, SendHandler done) override;
    void cancel() override;
    void closeAfter(std::optional<std::chrono::milliseconds> delay) override;
    Endpoint remote() const override { return remote_; }
    std::optional<uid_t> remoteOwner() const override { return remoteOwner_; }

    void closeNow() override;

    // A send that waits this long for the peer to take any of it closes the connection: a peer
    // that stopped reading must not hold its answer, and what the answer lends, for good. Zero:
    // no limit. Set before the connection is handed to its queue.
    void limitSendWaits(std::chrono::milliseconds limit) { sendStall_ = limit; }

protected:
    TcpConnection(std::shared_ptr<ServiceQueue::Core> core, asio::ip::tcp::socket socket);

    // The outcome of one non-blocking transport step.
    struct Step {
        enum class Status { done, wantRead, wantWrite, ended, failed };
        Status status = Status::done;
        std::size_t bytes = 0;
        std::string error; // for failed
    };
    // Reads what is there, up to `size` bytes; `ended` when the peer has ended its stream.
    virtual Step readSome(char* buffer, std::size_t size);
    virtual Step writeSome(const char* data, std::size_t size);
    // Ends this side's stream after the last byte.
    virtual Step finishSending();

    // Runs `then` on the queue once the socket is ready for what `step` wants (or has failed).
    void waitFor(Step::Status wanted, std::function<void(bool ok)> then);
    // Closed, or asked to close from another thread: nothing more should be begun.
    bool closed() const { return closed_ || cancelRequested_.load(std::memory_order_relaxed); }
    int nativeHandle() { return socket_.native_handle(); }

private:
    void readMore();
    void writeMore();
    void finishReceive(bool complete, std::optional<std::string> error);
    void finishSend(std::optional<std::string> error);
    // Arms the send's deadline for the wait about to begin.
    void limitSendWait();
    void armDeadline(std::optional<std::chrono::milliseconds> delay);
    // Holds a message's last, partial segment until its stream has ended, so that its last bytes
    // leave with the end (TLS close_notify and the FIN) in one segment. A peer that reads the last
    // byte has the close_notify with it: one that closes at once leaves nothing unread, and its
    // kernel ends the connection with a FIN, not with the reset of a peer that left mid-answer.
    void cork(bool on);

    // The io_context must outlive the socket: declared first, destroyed last.
    std::shared_ptr<ServiceQueue::Core> core_;
    asio::ip::tcp::socket socket_;
    Endpoint remote_;
    std::optional<uid_t> remoteOwner_;
    bool closed_ = false;
    // Set by cancel() at once, while the close itself waits its turn on the queue.
    std::atomic<bool> cancelRequested_{false};

    // The receive and the send in progress (queue only).
    struct Receive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveHandler done;
        std::string data;
    };
    std::optional<Receive> receive_;
    struct Send {
        std::string bytes; // the head, then the piece being written
        std::size_t written = 0;
        bool finished = false;
        SendHandler done;
        NextPiece next; // nothing once the last piece is made
    };
    std::optional<Send> send_;
    std::chrono::milliseconds sendStall_{0};
    std::unique_ptr<asio::steady_timer> sendWait_; // made with the first wait
    std::uint64_t sendWaits_ = 0;                  // counts the waits, so a late expiry is told apart
    std::unique_ptr<asio::steady_timer> deadline_; // closeAfter's, made with the first
    std::uint64_t deadlines_ = 0;                  // counts the deadlines set, as sendWaits_ the waits
};

} // namespace mscan
