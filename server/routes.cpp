// The application layer of the service: the answer to a request, and the routes behind it.
#include "base/preferences.h"
#include "core/build_info.h"
#include "core/log.h"
#include "server/server.h"

#include <unistd.h>

namespace mscan {

AnswerPolicy Server::policy() const {
    AnswerPolicy policy;
    policy.allowedOrigins = BuildInfo::allowedOrigins;
    if (BuildInfo::isTest && preferences_)
        policy.moreOrigins = preferences_->string("allowedOrigins").value_or("");
    policy.user = ::getuid();
    return policy;
}

void Server::handle(const std::shared_ptr<Connection>& connection, const std::string& text) {
    auto answer = answerTo(text, Peer{connection->remote(), connection->remoteOwner()}, policy());
    if (answer.kind == Answer::Kind::reply) {
        if (answer.logLine) log_.add(*answer.logLine);
        send(connection, answer.head, answer.status, answer.body, answer.cors);
        return;
    }
    auto asked = askedBy(answer.target);
    if (asked.path == "/next") {
        // Waits for its page without a thread of its own.
        log_.add(requestLine(answer.method, asked));
        awaitPage(connection, answer.head, answer.cors);
        return;
    }
    auto [status, body] = route(answer.method, asked);
    send(connection, answer.head, status, body, answer.cors);
}

std::pair<int, std::string> Server::route(const std::string& method, const std::string& target) {
    return route(method, askedBy(target));
}

std::pair<int, std::string> Server::route(const std::string& method, const Asked& asked) {
    log_.add(requestLine(method, asked));
    const auto& path = asked.path;
    if (path == "/status") return {200, std::string(BuildInfo::buildDate)};
    if (path == "/devicelist") return {200, backend_->deviceList()};
    if (path == "/scan") return {200, backend_->scan(asked.params)};
    if (path == "/next") return {200, backend_->next()};
    return {404, ""};
}

QueryParams Server::query(std::string_view text) {
    return decodeQuery(text);
}

bool Server::isLoopback(const Endpoint& endpoint) {
    return onThisMachine(endpoint);
}

} // namespace mscan
