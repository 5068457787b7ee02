// A "/next" that waits for its page. While it waits it holds no thread, only a receive on its
// connection: a caller that leaves (its stream ends or fails) stops waiting and is closed, and
// bytes it sends meanwhile are ignored. The page's Base64 is made piece by piece as the
// connection sends it; whether the last byte reached the network settles it with the back-end,
// so a page whose answer failed, or whose caller left halfway, goes to the next caller.
#include "server/server.h"

#include <algorithm>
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

// A page's JSON string, made a piece at a time: the opening quote comes with the first piece,
// the closing one with the last.
class PagePieces {
public:
    // Bytes of the page per piece: a multiple of three, so that no piece but the last is padded,
    // and 256 KiB of Base64.
    static constexpr std::size_t pageBytesPerPiece = 3 * 65536;

    explicit PagePieces(std::shared_ptr<NextAnswer> answer) : answer_(std::move(answer)) {}

    void operator()(std::string& piece) {
        if (done_) return;
        const auto& page = *answer_->page();
        if (encoded_ == 0) piece += '"';
        std::size_t bytes = std::min(pageBytesPerPiece, page.size() - encoded_);
        std::size_t at = piece.size();
        piece.resize(at + base64::encodedSize(bytes));
        base64::encodeInto(page.data() + encoded_, bytes, piece.data() + at);
        encoded_ += bytes;
        if (encoded_ == page.size()) {
            piece += '"';
            done_ = true;
        }
    }

private:
    std::shared_ptr<NextAnswer> answer_;
    std::size_t encoded_ = 0;
    bool done_ = false;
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
        // Nothing of the page is made here, on the thread that had it ready: the head goes out
        // first and the connection makes the body as it sends it.
        auto lent = std::make_shared<NextAnswer>(std::move(answer));
        std::string head = responseHead(200, lent->bodySize(), call->cors);
        Connection::NextPiece pieces;
        if (!call->head) {
            if (lent->lendsPage())
                pieces = PagePieces(lent);
            else
                head += lent->body();
        }
        // A HEAD answer carries no page: the page stays for the next caller.
        server->deliver(
            call->connection, std::move(head), true,
            [lent, head = call->head](bool sent) { lent->settle(sent && !head); }, std::move(pieces));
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
