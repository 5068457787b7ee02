#pragma once
// One connection's HTTP exchange, from its request head to its close: one request, one response.
// Its stages, and the moves the table below allows between them, are the whole life of an
// answer; the routes, the origin question's wait and a "/next"'s wait for its page move it on.

#include "server/connection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace mscan {

class Server;

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    struct Timings {
        // The whole request head within this long of the connection's handshake.
        std::chrono::milliseconds head{30000};
        // After the response is handed over, the connection is closed at the latest after this long.
        std::chrono::milliseconds closeAfterSend{5000};
    };

    enum class Stage : std::uint8_t {
        head,      // collecting the request head, within its deadline
        answering, // the head is read: the routes make the answer
        asking,    // waiting for the user's answer about the page's origin
        paging,    // a "/next" waiting for its page, sending it, or waiting for its caller's end
        answered,  // the response handed over: the peer's next bytes or end, or the delay, close
        closed,
    };
    static constexpr std::size_t stages = 6;

    // Whether an exchange in `from` may move on to `to`.
    static bool mayMove(Stage from, Stage to);

    Exchange(std::shared_ptr<Connection> connection, std::weak_ptr<Server> server, Timings timings,
             Stage stage = Stage::head);

    // Collects the request head within its deadline and hands it to the server.
    void begin();
    // Moves on to `to` when the table allows it from where the exchange is; false leaves it there.
    // Safe from any thread.
    bool moveTo(Stage to);
    Stage stage() const { return stage_.load(std::memory_order_acquire); }

    // Hands over the whole response and arranges the close: after the delay, or when the peer's
    // next receive completes. `watched`: a receive is pending already (a "/next"'s) and closes.
    // Nothing is sent from a stage that cannot move to answered.
    void respond(std::string bytes, bool watched = false);
    // Closes the connection at once. Idempotent.
    void close();
    Connection& connection() const { return *connection_; }

private:
    void receiveHead();
    void received(std::string_view data, bool ended);

    const std::shared_ptr<Connection> connection_;
    const std::weak_ptr<Server> server_;
    const Timings timings_;
    std::atomic<Stage> stage_;
    std::string buffer_; // the head's bytes so far
};

} // namespace mscan
