// A "/next", from its wait for a page to its caller's end. While it waits it holds no thread, only
// a receive on its connection: a caller that leaves (its stream ends or fails) stops waiting and is
// closed, and bytes it sends meanwhile are ignored. The page's Base64 is made piece by piece as the
// connection sends it.
//
// The last byte handed to the network is not the page taken: an answer of a few megabytes fits
// into loopback's buffers long before its caller has read it, and a caller that leaves then (a tab
// closed mid-transfer) has its kernel reset the connection over the bytes it never read. So this
// side ends the connection after the last byte (close_notify, then the write side) and waits for
// the caller's own end: that takes the page. A reset or a failed read first puts the page back at
// the head of the queue, as a send that fails does.
#include "base/concurrent_pool.h"
#include "core/log.h"
#include "server/scan_owner.h"
#include "server/server.h"

#include <algorithm>
#include <mutex>

namespace mscan {

namespace {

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

} // namespace

class Server::PageCall : public std::enable_shared_from_this<Server::PageCall> {
public:
    PageCall(std::shared_ptr<Exchange> exchange, const Answer& request,
             std::shared_ptr<const ScanOwner> owner, ConcurrentPool& pool,
             std::chrono::milliseconds callerEnd)
        : exchange_(std::move(exchange)), request_(request), head_(request.head), cors_(request.cors),
          owner_(std::move(owner)), pool_(&pool), callerEnd_(callerEnd) {}

    // The back-end's wait, to withdraw should the caller leave; nothing when it answered at once.
    void waitOn(std::shared_ptr<ScanBackend::NextWait> wait) {
        std::lock_guard lock(mutex_);
        if (stage_ == Stage::waiting) wait_ = std::move(wait);
    }

    // The back-end's answer, on the thread that had it ready. Nothing of the page is made here:
    // the head goes out first and the connection makes the body as it sends it.
    void answer(const std::shared_ptr<Server>& server, NextAnswer answer) {
        // A scan asked for after this call began waiting may be another page's.
        if (!owner_->mayTake(request_.origin)) return refuse(server, std::move(answer));
        std::string head = responseHead(200, answer.bodySize(), cors_);
        std::shared_ptr<NextAnswer> lent;
        {
            std::lock_guard lock(mutex_);
            if (stage_ != Stage::waiting || !server) return; // dropped unsettled: not taken
            wait_.reset();
            if (answer.lendsPage() && !head_) {
                stage_ = Stage::sending;
                lent = lent_ = std::make_shared<NextAnswer>(std::move(answer));
            } else {
                stage_ = Stage::fixed;
            }
        }
        if (!lent) {
            // "0", or a HEAD's head: a HEAD carries no page, which goes back for the next caller
            // as `answer` goes.
            if (!head_) head += answer.body();
            exchange_->respond(std::move(head), true);
            return;
        }
        exchange_->connection().sendStream(
            std::move(head), PagePieces(lent),
            [self = shared_from_this()](std::optional<std::string> error) { self->sent(!error); });
    }

    // The call's one receive, for its whole life: it hears the caller leave, or end.
    void watch() {
        exchange_->connection().receive(
            1, drainReceiveMaximum,
            [self = shared_from_this()](std::string, bool complete, std::optional<std::string> error) {
                self->heard(complete, error.has_value());
            });
    }

private:
    enum class Stage {
        waiting, // for the page
        fixed,   // "0" or a HEAD's head on its way: whatever the caller does next closes
        sending, // the page on its way
        closing, // the page out and this side ended: waiting for the caller's end
        done,
    };

    // The answer goes back unsettled, to the next caller; this one hears that it is not its own.
    void refuse(const std::shared_ptr<Server>& server, NextAnswer answer) {
        {
            std::lock_guard lock(mutex_);
            if (stage_ != Stage::waiting || !server) return;
            wait_.reset();
            stage_ = Stage::fixed;
        }
        { [[maybe_unused]] NextAnswer returned = std::move(answer); }
        auto refused = refusedPages(request_);
        server->log_.add(*refused.logLine);
        std::string bytes = responseHead(refused.status, refused.body.size(), refused.cors);
        if (!head_) bytes += refused.body;
        exchange_->respond(std::move(bytes), true);
    }

    // What the watch heard: bytes (neither flag), the caller's end, or a failed read (a reset).
    void heard(bool ended, bool failed) {
        std::unique_lock lock(mutex_);
        const bool gone = ended || failed;
        switch (stage_) {
        case Stage::waiting: {
            if (!gone) break;
            stage_ = Stage::done;
            auto wait = std::move(wait_);
            lock.unlock();
            if (wait) wait->withdraw();
            exchange_->close();
            return;
        }
        case Stage::fixed:
            stage_ = Stage::done;
            lock.unlock();
            exchange_->close();
            return;
        case Stage::sending:
            if (!gone) break;
            // Left before its page was out: the send fails with the close, and puts it back.
            lock.unlock();
            exchange_->close();
            return;
        case Stage::closing:
            if (!gone) break;
            // Its end after our last byte takes the page; a reset says it left bytes unread.
            return finish(lock, !failed);
        case Stage::done:
            return;
        }
        lock.unlock();
        watch();
    }

    void sent(bool ok) {
        std::unique_lock lock(mutex_);
        if (stage_ != Stage::sending) return;
        if (!ok) return finish(lock, false);
        stage_ = Stage::closing;
        lock.unlock();
        // Held weakly: a call that has ended goes, and its connection with it, at once.
        pool_->postAfter(callerEnd_, [weak = weak_from_this()] {
            if (auto call = weak.lock()) call->limitPassed();
        });
    }

    // Silent since our end: a caller that went away would have had its kernel end or reset the
    // connection by now. This one is there, with every byte of the page and our end in its
    // socket, and reads them when it reads; giving the page again would make a second copy.
    void limitPassed() {
        std::unique_lock lock(mutex_);
        if (stage_ == Stage::closing) finish(lock, true);
    }

    // Ends the loan (taken or not) and then the connection.
    void finish(std::unique_lock<std::mutex>& lock, bool taken) {
        stage_ = Stage::done;
        auto lent = std::move(lent_);
        lock.unlock();
        if (lent) lent->settle(taken);
        exchange_->close();
    }

    const std::shared_ptr<Exchange> exchange_;
    const Answer request_;
    const bool head_;
    const CorsHeaders cors_;
    const std::shared_ptr<const ScanOwner> owner_;
    ConcurrentPool* const pool_; // outlives every connection's last task; the server may not
    const std::chrono::milliseconds callerEnd_;

    std::mutex mutex_;
    Stage stage_ = Stage::waiting;
    std::shared_ptr<ScanBackend::NextWait> wait_;
    std::shared_ptr<NextAnswer> lent_; // from the page's send to its caller's end
};

void Server::awaitPage(const std::shared_ptr<Exchange>& exchange, const Answer& request) {
    auto call = std::make_shared<PageCall>(exchange, request, scanOwner_, pool_, timings_.callerEnd);
    std::weak_ptr<Server> weak = weak_from_this();
    call->waitOn(backend_->awaitNext(
        [weak, call](NextAnswer answer) { call->answer(weak.lock(), std::move(answer)); }));
    // Watched only now that it waits: a caller seen leaving is sure to be withdrawn. An answer that
    // came at once does not mind, as its response waits for the same receive to close.
    call->watch();
}

} // namespace mscan
