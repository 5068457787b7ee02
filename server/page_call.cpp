// A "/next" that waits for its page. While it waits it holds no thread, only a receive on its
// connection: a caller that leaves (its stream ends or fails) stops waiting and is closed, and
// bytes it sends meanwhile are ignored. The page goes out on the pool; whether it reached the
// network settles it with the back-end, so a page whose answer failed goes to the next caller.
#include "base/concurrent_pool.h"
#include "server/server.h"

#include <mutex>

namespace mscan {

namespace {

struct PageCall {
    PageCall(std::shared_ptr<Connection> c, bool h, CorsHeaders headers)
        : connection(std::move(c)), head(h), cors(std::move(headers)) {}

    std::shared_ptr<Connection> connection;
    bool head;
    CorsHeaders cors;

    std::mutex mutex;
    bool left = false;     // the caller has gone: it takes nothing
    bool answered = false; // an answer is on its way
    std::shared_ptr<ScanBackend::NextWait> wait;
};

// Once the answer is on its way, the same receive closes the connection after the response.
void watch(const std::shared_ptr<PageCall>& call) {
    call->connection->receive(1, Server::drainReceiveMaximum,
                              [call](std::string, bool complete, std::optional<std::string> error) {
                                  std::shared_ptr<ScanBackend::NextWait> wait;
                                  {
                                      std::lock_guard lock(call->mutex);
                                      if (!call->answered) {
                                          if (!complete && !error) return watch(call);
                                          call->left = true;
                                          wait = std::move(call->wait);
                                      }
                                  }
                                  if (wait) wait->withdraw();
                                  call->connection->cancel();
                              });
}

} // namespace

void Server::awaitPage(const std::shared_ptr<Connection>& connection, bool head, const CorsHeaders& cors) {
    auto call = std::make_shared<PageCall>(connection, head, cors);
    std::weak_ptr<Server> weak = weak_from_this();
    auto wait = backend_->awaitNext([weak, call](NextAnswer answer) {
        auto server = weak.lock();
        {
            std::lock_guard lock(call->mutex);
            if (call->left || !server) return; // dropped unsettled: not sent
            call->answered = true;
        }
        // The page's Base64 is made on the pool, never on the thread that had the page ready.
        auto lent = std::make_shared<NextAnswer>(std::move(answer));
        server->pool_.post([server, call, lent] {
            auto body = lent->body();
            std::string bytes = responseHead(200, body.size(), call->cors);
            if (!call->head) bytes += body;
            // A HEAD answer carries no page: the page stays for the next caller.
            server->deliver(call->connection, std::move(bytes), true,
                            [lent, head = call->head](bool sent) { lent->settle(sent && !head); });
        });
    });
    {
        std::lock_guard lock(call->mutex);
        call->wait = std::move(wait);
    }
    // Watched only now that it waits: a caller seen leaving is sure to be withdrawn. An answer that
    // came at once does not mind, as its response waits for the same receive to close.
    watch(call);
}

} // namespace mscan
