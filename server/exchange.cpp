// One request and one response per connection: the head is collected on the connection's queue,
// the request is answered there unless its answer waits on something else (routes.cpp), and the
// connection is closed shortly after the response.
#include "base/concurrent_pool.h"
#include "base/dates.h"
#include "core/app_info.h"
#include "server/request_head.h"
#include "server/server.h"
#include "server/stalled_peers.h"

#include <chrono>
#include <memory>

namespace mscan {

void Server::read(std::shared_ptr<Connection> connection) {
    connection->closeAfter(timings_.head);
    readHead(std::move(connection), {});
}

void Server::readHead(std::shared_ptr<Connection> connection, std::string buffer) {
    std::weak_ptr<Server> weak = weak_from_this();
    auto& target = *connection;
    target.receive(headReceiveMinimum, headReceiveMaximum,
                   [weak, connection = std::move(connection), buffer = std::move(buffer)](
                       std::string data, bool complete, std::optional<std::string> error) mutable {
                       auto server = weak.lock();
                       if (!server) return; // the service is gone: nothing more happens here
                       auto step =
                           RequestHead::accumulate(buffer, data, complete || error.has_value(), maxHeadBytes);
                       switch (step.progress) {
                       case RequestHead::Progress::complete:
                           // A request being answered is not cut by the head's deadline.
                           connection->closeAfter(std::nullopt);
                           server->stalled_->release(*connection);
                           server->handle(connection, step.text);
                           break;
                       case RequestHead::Progress::drop:
                           server->stalled_->release(*connection);
                           connection->cancel();
                           break;
                       case RequestHead::Progress::more:
                           server->readHead(std::move(connection), std::move(buffer));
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
    auto closeAfter = timings_.closeAfterSend;
    auto done = [connection, closeAfter, watched](std::optional<std::string>) {
        // Whatever the peer sends now, or its end of the stream, closes the connection; so does
        // the delay, for a peer that stays silent.
        if (!watched) {
            connection->receive(
                1, drainReceiveMaximum,
                [connection](std::string, bool, std::optional<std::string>) { connection->cancel(); });
        }
        connection->closeAfter(closeAfter);
    };
    connection->send(std::move(bytes), std::move(done));
}

} // namespace mscan
