// One request and one response per connection: the head is collected on the "server" queue, the
// request is answered on the pool, and the connection is closed shortly after the response.
#include "base/concurrent_pool.h"
#include "base/dates.h"
#include "core/app_info.h"
#include "server/request_head.h"
#include "server/server.h"
#include "server/stalled_peers.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace mscan {

struct Server::HeadDeadline {
    std::atomic<bool> met{false};
};

void Server::read(std::shared_ptr<Connection> connection, std::string buffer,
                  std::shared_ptr<HeadDeadline> deadline) {
    if (!deadline) {
        deadline = std::make_shared<HeadDeadline>();
        // The timer holds the connection weakly: a connection done with sooner goes at once.
        std::weak_ptr<Connection> weakConnection = connection;
        pool_.postAfter(timings_.head, [weakConnection, deadline] {
            if (deadline->met) return;
            if (auto stalled = weakConnection.lock()) stalled->cancel();
        });
    }
    std::weak_ptr<Server> weak = weak_from_this();
    auto& target = *connection;
    target.receive(headReceiveMinimum, headReceiveMaximum,
                   [weak, connection = std::move(connection), buffer = std::move(buffer),
                    deadline](std::string data, bool complete, std::optional<std::string> error) mutable {
                       auto server = weak.lock();
                       if (!server) return; // the service is gone: nothing more happens here
                       auto step =
                           RequestHead::accumulate(buffer, data, complete || error.has_value(), maxHeadBytes);
                       switch (step.progress) {
                       case RequestHead::Progress::complete:
                           deadline->met = true;
                           server->stalled_->release(*connection);
                           server->pool_.post([server, connection, text = std::move(step.text)] {
                               server->handle(connection, text);
                           });
                           break;
                       case RequestHead::Progress::drop:
                           server->stalled_->release(*connection);
                           connection->cancel();
                           break;
                       case RequestHead::Progress::more:
                           server->read(std::move(connection), std::move(buffer), std::move(deadline));
                           break;
                       }
                   });
}

std::string_view Server::reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    default:
        return "Internal Server Error";
    }
}

std::string Server::responseHead(int status, std::size_t contentLength, const CorsHeaders& cors) {
    std::string head;
    head.reserve(400);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    head += std::to_string(contentLength);
    head += "\r\nDate: ";
    head += dates::format(std::chrono::system_clock::now(), dates::httpDate, dates::Zone::gmt);
    head += "\r\n";
    if (!cors.allowOrigin.empty()) head += "Access-Control-Allow-Origin: " + cors.allowOrigin + "\r\n";
    if (cors.varyOrigin) head += "Vary: Origin\r\n";
    head += "Access-Control-Allow-Methods: *\r\nAccess-Control-Allow-Headers: *\r\n";
    if (cors.privateNetwork) head += "Access-Control-Allow-Private-Network: true\r\n";
    head += "Cache-Control: no-store\r\nServer: ";
    head += AppInfo::name();
    head += "\r\n\r\n";
    return head;
}

void Server::send(const std::shared_ptr<Connection>& connection, bool head, int status, std::string_view body,
                  const CorsHeaders& cors) {
    std::string bytes = responseHead(status, body.size(), cors);
    if (!head) bytes += body;
    deliver(connection, std::move(bytes), false);
}

void Server::deliver(const std::shared_ptr<Connection>& connection, std::string bytes, bool watched) {
    // The pool outlives every connection's last task; the server may not, so it is not captured.
    auto* pool = &pool_;
    auto closeAfter = timings_.closeAfterSend;
    auto done = [connection, pool, closeAfter, watched](std::optional<std::string>) {
        // Whatever the peer sends now, or its end of the stream, closes the connection; so does
        // the delay, for a peer that stays silent.
        if (!watched) {
            connection->receive(
                1, drainReceiveMaximum,
                [connection](std::string, bool, std::optional<std::string>) { connection->cancel(); });
        }
        // The delay holds the connection weakly, as the head's does: a peer that has gone takes
        // its connection, and the TLS state with it, at once rather than after the delay.
        pool->postAfter(closeAfter, [weak = std::weak_ptr<Connection>(connection)] {
            if (auto silent = weak.lock()) silent->cancel();
        });
    };
    connection->send(std::move(bytes), std::move(done));
}

} // namespace mscan
