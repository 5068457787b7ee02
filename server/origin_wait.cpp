// A request of a page whose origin nobody has answered yet waits, without a thread, for the
// user's answer to the question about that origin.
#include "server/origin_questions.h"
#include "server/origin_store.h"
#include "server/server.h"

namespace mscan {

void Server::askAboutOrigins(std::shared_ptr<OriginStore> store, std::shared_ptr<OriginQuestions> questions) {
    origins_ = std::move(store);
    questions_ = std::move(questions);
}

void Server::serveOnceAllowed(const std::shared_ptr<Exchange>& exchange, Answer request) {
    // Nobody to ask: such a page stays refused.
    if (!questions_ || !request.origin) return reply(exchange, refusedOrigin(request));
    auto origin = *request.origin;
    std::weak_ptr<Server> weak = weak_from_this();
    exchange->moveTo(Exchange::Stage::asking);
    questions_->await(origin, [weak, exchange, request = std::move(request)](bool allowed) {
        auto server = weak.lock();
        if (!server) return exchange->close(); // the service is gone: nothing more happens here
        if (!allowed) return server->reply(exchange, refusedOrigin(request));
        exchange->moveTo(Exchange::Stage::answering);
        server->serve(exchange, request);
    });
}

} // namespace mscan
