#pragma once
// A connection whose peer is the test: it delivers bytes, ends its stream (by hand or once it has its
// answer) or resets it, and waits on what the service sent and on the close. Completions run on a
// serial queue, as on the service's.

#include "base/serial_queue.h"
#include "server/connection.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace mscan::testing {

class MemoryConnection final : public Connection {
public:
    // By default the peer is a process of the user running the test.
    MemoryConnection(SerialQueue& queue, Endpoint remote, std::optional<uid_t> owner = ::getuid())
        : queue_(queue), remote_(std::move(remote)), owner_(owner) {}
    ~MemoryConnection() override {
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
        }
        changed_.notify_all();
        if (!deadlineThread_.joinable()) return;
        // The last reference may go with a task the deadline's cancel() dropped.
        if (deadlineThread_.get_id() == std::this_thread::get_id())
            deadlineThread_.detach();
        else
            deadlineThread_.join();
    }

    // Called on the sending thread after each send, e.g. to wake a test's run loop; the connection
    // is locked meanwhile, so it must not call the connection.
    std::function<void()> onSent;

    // Whether the peer ends its stream once it has its answer, as a browser does.
    void endAfterAnswer(bool ends) {
        std::lock_guard lock(mutex_);
        endsAfterAnswer_ = ends;
    }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler done) override {
        std::lock_guard lock(mutex_);
        ++receives_;
        if (cancelled_) {
            // Like a closed socket: the receive fails at once.
            queue_.post([done = std::move(done)] { done({}, true, std::string("cancelled")); });
            return;
        }
        pending_ = Pending{minimum, maximum, std::move(done)};
        satisfyLocked();
    }

    void send(std::string bytes, SendHandler done) override {
        sendStream(std::move(bytes), nullptr, std::move(done));
    }

    // The whole message is taken at once, as by a peer that reads as fast as it is sent.
    void sendStream(std::string bytes, NextPiece next, SendHandler done) override {
        if (next) {
            for (std::string piece; (piece.clear(), next(piece), !piece.empty());)
                bytes += piece;
        }
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                // Like a closed socket: nothing goes out.
                queue_.post([done = std::move(done)] { done(std::string("cancelled")); });
                return;
            }
            sent_ += bytes;
            ++sends_;
            sentOnQueue_ = queue_.isCurrent();
            // Done while the send cannot be seen yet: a test that sees it may end at once, and the
            // queue and the loop onSent wakes end with it.
            queue_.post([done = std::move(done)] { done(std::nullopt); });
            if (endsAfterAnswer_) {
                ended_ = true;
                satisfyLocked();
            }
            if (onSent) onSent();
        }
        changed_.notify_all();
    }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            if (pending_) {
                auto handler = std::move(pending_->done);
                pending_.reset();
                queue_.post([handler = std::move(handler)] { handler({}, true, std::string("cancelled")); });
            }
        }
        changed_.notify_all();
    }

    // As a socket's timer: the connection is cancelled when the deadline passes, and the waiting
    // thread holds no reference, so a connection nobody holds goes at once.
    void closeAfter(std::optional<std::chrono::milliseconds> delay) override {
        {
            std::lock_guard lock(mutex_);
            deadline_.reset();
            if (delay) deadline_ = std::chrono::steady_clock::now() + *delay;
            ++deadlines_;
            if (!deadlineThread_.joinable()) deadlineThread_ = std::thread([this] { awaitDeadlines(); });
        }
        changed_.notify_all();
    }

    Endpoint remote() const override { return remote_; }
    std::optional<uid_t> remoteOwner() const override { return owner_; }

    // --- the peer's side ---
    void deliver(std::string data) {
        std::lock_guard lock(mutex_);
        inbox_ += data;
        satisfyLocked();
    }
    void endStream() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        satisfyLocked();
    }
    // Resets the connection, as a socket closed with bytes unread does: a receive fails.
    void resetStream() {
        std::lock_guard lock(mutex_);
        reset_ = true;
        satisfyLocked();
    }

    bool waitForCancel(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return cancelled_; });
    }
    bool waitForSent(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return sends_ > 0; });
    }
    // Waits until the service has asked for `count` receives in all (it is then idle, waiting).
    bool waitForReceives(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return receives_ >= count && pending_.has_value(); });
    }

    std::string sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    // Whether the last send came from the connection's own queue.
    bool sentOnQueue() const {
        std::lock_guard lock(mutex_);
        return sentOnQueue_;
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    void awaitDeadlines() {
        std::unique_lock lock(mutex_);
        while (!gone_ && !cancelled_) {
            auto seen = deadlines_;
            auto wake = [&] { return gone_ || cancelled_ || deadlines_ != seen; };
            if (!deadline_) {
                changed_.wait(lock, wake);
                continue;
            }
            if (changed_.wait_until(lock, *deadline_, wake)) continue;
            lock.unlock();
            cancel();
            return;
        }
    }

    struct Pending {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveHandler done;
    };

    void satisfyLocked() {
        if (!pending_ || cancelled_) return;
        if (reset_) {
            auto handler = std::move(pending_->done);
            pending_.reset();
            queue_.post([handler = std::move(handler)] {
                handler({}, false, std::string("Connection reset by peer"));
            });
            changed_.notify_all();
            return;
        }
        if (inbox_.size() < pending_->minimum && !ended_) {
            changed_.notify_all();
            return;
        }
        auto take = std::min(inbox_.size(), pending_->maximum);
        std::string data = inbox_.substr(0, take);
        inbox_.erase(0, take);
        bool complete = ended_ && inbox_.empty();
        auto handler = std::move(pending_->done);
        pending_.reset();
        queue_.post([handler = std::move(handler), data = std::move(data), complete]() mutable {
            handler(std::move(data), complete, std::nullopt);
        });
        changed_.notify_all();
    }

    SerialQueue& queue_;
    Endpoint remote_;
    std::optional<uid_t> owner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Pending> pending_;
    std::string inbox_;
    std::string sent_;
    int receives_ = 0;
    int sends_ = 0;
    bool ended_ = false;
    bool endsAfterAnswer_ = false;
    bool reset_ = false;
    bool cancelled_ = false;
    bool sentOnQueue_ = false;
    bool gone_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    unsigned deadlines_ = 0;
    std::thread deadlineThread_; // made with the first deadline
};

} // namespace mscan::testing
