#include "server/service_queue.h"

#include "base/semaphore.h"

#include <asio/post.hpp>

namespace mscan {

bool ServiceQueue::Core::post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (ended) return false;
    asio::post(io, std::move(task));
    return true;
}

bool ServiceQueue::Core::add(std::weak_ptr<Member> member) {
    std::lock_guard lock(mutex);
    if (ended) return false;
    // Forget members that are gone whenever the list has doubled, so it stays as long as the
    // number of open connections, not the number ever accepted.
    if (members.size() >= 64 && members.size() == members.capacity()) {
        std::erase_if(members, [](const auto& m) { return m.expired(); });
    }
    members.push_back(std::move(member));
    return true;
}

std::vector<std::shared_ptr<ServiceQueue::Member>> ServiceQueue::Core::openMembers(bool end) {
    std::vector<std::shared_ptr<Member>> open;
    std::lock_guard lock(mutex);
    for (const auto& weak : members) {
        if (auto member = weak.lock()) open.push_back(std::move(member));
    }
    if (end) {
        ended = true;
        members.clear();
    }
    return open;
}

void ServiceQueue::closeMembers() {
    const auto open = core_->openMembers(false);
    Semaphore closed;
    if (!post([&] {
            for (const auto& member : open)
                member->closeNow();
            closed.release();
        }))
        return; // ended: its members were closed then
    closed.acquire();
}

ServiceQueue::ServiceQueue() : core_(std::make_shared<Core>()), work_(asio::make_work_guard(core_->io)) {
    Semaphore started;
    thread_ = std::thread([core = core_, &started] {
        core->thread = std::this_thread::get_id();
        started.release();
        core->io.run();
    });
    started.acquire();
}

ServiceQueue::~ServiceQueue() {
    auto open = core_->openMembers(true);
    // Bypasses the ended flag: this is the queue's last own task.
    asio::post(core_->io, [open = std::move(open)] {
        for (const auto& member : open)
            member->closeNow();
    });
    work_.reset();
    if (isCurrent()) {
        thread_.detach(); // the thread holds the Core and ends once the closes have run
    } else {
        thread_.join();
    }
}

} // namespace mscan
