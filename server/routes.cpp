// The application layer of the service: the answer to a request, and the routes behind it.
#include "base/concurrent_pool.h"
#include "base/preferences.h"
#include "core/build_info.h"
#include "core/log.h"
#include "server/origin_store.h"
#include "server/scan_owner.h"
#include "server/server.h"

#include <unistd.h>

namespace mscan {

AnswerPolicy Server::policy() const {
    AnswerPolicy policy;
    policy.allowedOrigins = BuildInfo::allowedOrigins;
    if (BuildInfo::isTest && preferences_)
        policy.moreOrigins = preferences_->string("allowedOrigins").value_or("");
    policy.user = ::getuid();
    if (origins_) {
        // The policy serves one answerTo() while the server holds the store: a plain pointer
        // keeps the function in its own small buffer, with no allocation per request.
        policy.kept = [store = origins_.get()](const std::string& origin) { return store->answer(origin); };
    }
    return policy;
}

namespace {

// Whether the answer is made here at once, on the connection's own thread: no back-end, nor the
// user's answer, to wait for. A hop to the pool and back costs more than such an answer.
bool answeredAtOnce(const Answer& answer) {
    if (answer.kind == Answer::Kind::reply) return true;
    if (answer.kind == Answer::Kind::ask) return false;
    auto path = askedBy(answer.target).path;
    return path != "/devicelist" && path != "/scan" && path != "/next";
}

} // namespace

void Server::answer(const std::shared_ptr<Exchange>& exchange, const std::string& text) {
    const auto& connection = exchange->connection();
    auto answer = answerTo(text, Peer{connection.remote(), connection.remoteOwner()}, policy());
    if (answeredAtOnce(answer)) return dispatch(exchange, std::move(answer));
    pool_.post([server = shared_from_this(), exchange, answer = std::move(answer)]() mutable {
        server->dispatch(exchange, std::move(answer));
    });
}

void Server::dispatch(const std::shared_ptr<Exchange>& exchange, Answer answer) {
    switch (answer.kind) {
    case Answer::Kind::reply:
        return reply(exchange, answer);
    case Answer::Kind::ask:
        return serveOnceAllowed(exchange, std::move(answer));
    case Answer::Kind::route:
        return serve(exchange, answer);
    }
}

void Server::reply(const std::shared_ptr<Exchange>& exchange, const Answer& answer) {
    if (answer.logLine) log_.add(*answer.logLine);
    send(exchange, answer.head, answer.status, answer.body, answer.cors);
}

void Server::serve(const std::shared_ptr<Exchange>& exchange, const Answer& request) {
    auto asked = askedBy(request.target);
    if (asked.path == "/next") {
        // The pages of a scan go to the page that asked for it alone.
        if (!scanOwner_->mayTake(request.origin)) return reply(exchange, refusedPages(request));
        // Waits for its page without a thread of its own.
        log_.add(requestLine(request.method, asked));
        exchange->moveTo(Exchange::Stage::paging);
        awaitPage(exchange, request);
        return;
    }
    // Its pages are this origin's from before the scan begins, so that no caller in between
    // takes the first.
    if (asked.path == "/scan") scanOwner_->started(request.origin);
    auto [status, body] = route(request.method, asked);
    send(exchange, request.head, status, body, request.cors);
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
