#pragma once
// The "server" queue: an Asio io_context run by one thread of its own. The listeners' callbacks
// and every connection's completions run there, one at a time.
//
// Connections can outlive the queue (a request task on the pool still holds one), so the
// io_context lives in a Core they share; when the queue ends, it closes every member still open,
// lets their last completions run, and from then on refuses new work, so nothing is left pending
// inside the io_context that could keep a connection (and through it the io_context) alive.

// A standard header before any of Asio's: Asio chooses how it allocates (aligned_alloc or
// operator new) from a macro the standard library defines, and every file must choose alike.
#include <cstddef>
// Asio
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mscan {

class ServiceQueue {
public:
    // Something with sockets on the queue that must be closed when the queue ends; its closeNow()
    // runs on the queue.
    struct Member {
        virtual ~Member() = default;
        virtual void closeNow() = 0;
    };

    struct Core {
        asio::io_context io;
        std::mutex mutex;
        bool ended = false;
        std::thread::id thread;
        std::vector<std::weak_ptr<Member>> members;

        // Runs `task` on the queue; false (and the task dropped) once the queue has ended.
        // Safe from any thread.
        bool post(std::function<void()> task);
        bool isCurrent() const { return std::this_thread::get_id() == thread; }
        // Registers a member for the final close; false once the queue has ended (the caller,
        // on the queue, then closes it itself). Safe from any thread.
        bool add(std::weak_ptr<Member> member);
        // The members still open; with `end`, the queue ends in the same step and forgets them.
        std::vector<std::shared_ptr<Member>> openMembers(bool end);
    };

    // Closes every member open now and returns once their closes have run; the queue goes on.
    // Not from the queue's own thread.
    void closeMembers();

    ServiceQueue();
    // Closes the members still open, runs their completions, then joins the thread (or, when the
    // last owner lets go on the queue's own thread, leaves the thread to finish by itself).
    ~ServiceQueue();
    ServiceQueue(const ServiceQueue&) = delete;
    ServiceQueue& operator=(const ServiceQueue&) = delete;

    bool post(std::function<void()> task) { return core_->post(std::move(task)); }
    bool isCurrent() const { return core_->isCurrent(); }
    asio::io_context& context() { return core_->io; }
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

} // namespace mscan
