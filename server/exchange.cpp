// One request and one response per connection: the head is collected on the connection's queue,
// the request is answered there unless its answer waits on something else (routes.cpp), and the
// connection is closed shortly after the response.
#include "server/exchange.h"

#include "server/request_head.h"
#include "server/server.h"
#include "server/stalled_peers.h"

#include <array>

namespace mscan {

namespace {

using Stage = Exchange::Stage;

// Row: the stage an exchange is in; column: the stage it may move on to. Every stage but the
// last may close; only the origin's wait goes back, to answering, once the user allows the page.
constexpr std::array<std::array<bool, Exchange::stages>, Exchange::stages> moves{{
    //  head   answering asking paging answered closed
    {false, true, false, false, false, true},   // head
    {false, false, true, true, true, true},     // answering
    {false, true, false, false, true, true},    // asking
    {false, false, false, false, true, true},   // paging
    {false, false, false, false, false, true},  // answered
    {false, false, false, false, false, false}, // closed
}};

} // namespace

bool Exchange::mayMove(Stage from, Stage to) {
    return moves[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

Exchange::Exchange(std::shared_ptr<Connection> connection, std::weak_ptr<Server> server, Timings timings,
                   Stage stage)
    : connection_(std::move(connection)), server_(std::move(server)), timings_(timings), stage_(stage) {}

bool Exchange::moveTo(Stage to) {
    Stage from = stage_.load(std::memory_order_acquire);
    do {
        if (!mayMove(from, to)) return false;
    } while (!stage_.compare_exchange_weak(from, to, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

void Exchange::begin() {
    connection_->closeAfter(timings_.head);
    receiveHead();
}

void Exchange::receiveHead() {
    connection_->receive(
        Server::headReceiveMinimum, Server::headReceiveMaximum,
        [self = shared_from_this()](std::string data, bool complete, std::optional<std::string> error) {
            self->received(data, complete || error.has_value());
        });
}

void Exchange::received(std::string_view data, bool ended) {
    auto server = server_.lock();
    if (!server) return; // the service is gone: nothing more happens here
    auto step = RequestHead::accumulate(buffer_, data, ended, Server::maxHeadBytes);
    switch (step.progress) {
    case RequestHead::Progress::complete:
        // A request being answered is not cut by the head's deadline.
        connection_->closeAfter(std::nullopt);
        server->stalled_->release(*connection_);
        buffer_ = std::string();
        moveTo(Stage::answering);
        server->answer(shared_from_this(), step.text);
        break;
    case RequestHead::Progress::drop:
        server->stalled_->release(*connection_);
        close();
        break;
    case RequestHead::Progress::more:
        receiveHead();
        break;
    }
}

void Exchange::respond(std::string bytes, bool watched) {
    if (!moveTo(Stage::answered)) return;
    auto done = [self = shared_from_this(), watched](std::optional<std::string>) {
        // Whatever the peer sends now, or its end of the stream, closes the connection; so does
        // the delay, for a peer that stays silent.
        if (!watched) {
            self->connection_->receive(
                1, Server::drainReceiveMaximum,
                [self](std::string, bool, std::optional<std::string>) { self->close(); });
        }
        self->connection_->closeAfter(self->timings_.closeAfterSend);
    };
    connection_->send(std::move(bytes), std::move(done));
}

void Exchange::close() {
    stage_.store(Stage::closed, std::memory_order_release);
    connection_->cancel();
}

Exchange::Timings Server::exchangeTimings() const {
    return {timings_.head, timings_.closeAfterSend};
}

void Server::read(std::shared_ptr<Connection> connection) {
    std::make_shared<Exchange>(std::move(connection), weak_from_this(), exchangeTimings())->begin();
}

void Server::handle(std::shared_ptr<Connection> connection, const std::string& text) {
    auto exchange = std::make_shared<Exchange>(std::move(connection), weak_from_this(), exchangeTimings(),
                                               Stage::answering);
    answer(exchange, text);
}

void Server::send(const std::shared_ptr<Exchange>& exchange, bool head, int status, std::string_view body,
                  const CorsHeaders& cors) {
    std::string bytes = responseHead(status, body.size(), cors);
    if (!head) bytes += body;
    exchange->respond(std::move(bytes));
}

} // namespace mscan
