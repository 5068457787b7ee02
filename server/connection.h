#pragma once
// One accepted connection as the HTTP exchange sees it: plain bytes in and out, whatever carries
// them (TLS on the service's ports, plain TCP or memory in tests). Every completion runs on the
// service's serial "server" queue, one at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mscan {

// The remote end of a connection.
struct Endpoint {
    enum class Kind { hostPort, other };
    Kind kind = Kind::other;
    std::string host; // an address in its standard text form ("127.0.0.1", "::1") or a name
    std::uint16_t port = 0;
    std::string description; // for Kind::other: how the platform names it

    // "127.0.0.1:54321", "[::1]:54321"; the description for other endpoints.
    std::string text() const {
        if (kind != Kind::hostPort) return description;
        bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
};

class Connection {
public:
    // Data received (possibly empty), whether the peer ended its stream, and an error text when
    // the receive failed. Several may be reported by one completion.
    using ReceiveHandler =
        std::function<void(std::string data, bool complete, std::optional<std::string> error)>;
    // Called once the bytes, and the end of the stream after them, are handed to the network, or
    // failed to be (with the reason). Handed over is not taken: the peer may not have read them.
    using SendHandler = std::function<void(std::optional<std::string> error)>;
    // Appends the next piece of a streamed message to `piece` (handed over empty, its capacity
    // kept from the piece before); a piece left empty ends the message. The connection calls it
    // (a socket's on its queue) each time the piece before has gone out, so a message is made no
    // faster than the peer takes it and no more than a piece of it is held at a time.
    using NextPiece = std::function<void(std::string& piece)>;

    virtual ~Connection() = default;

    // Receives at least `minimum` and at most `maximum` bytes, fewer only when the stream ends or
    // fails. One receive at a time.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler done) = 0;
    // Sends `bytes` as the whole outgoing message: this side's stream ends after them.
    // Safe from any thread.
    virtual void send(std::string bytes, SendHandler done) = 0;
    // As send, with `head` first and then the pieces `next` makes as the rest of the message.
    virtual void sendStream(std::string head, NextPiece next, SendHandler done) = 0;
    // Closes the connection at once; pending operations complete with an error. Idempotent and
    // safe from any thread.
    virtual void cancel() = 0;
    // Closes the connection once `delay` has passed, as cancel() does; a later call replaces the
    // deadline, and no delay takes it back. The deadline holds the connection weakly: one that
    // nobody holds any more goes at once. Safe from any thread; on the connection's own queue
    // it takes effect before the call returns.
    virtual void closeAfter(std::optional<std::chrono::milliseconds> delay) = 0;
    virtual Endpoint remote() const = 0;
    // The user whose process held the other end when the connection was accepted; nothing when
    // the system could not tell.
    virtual std::optional<uid_t> remoteOwner() const = 0;
};

} // namespace mscan
