/*
 * Caps how many connections each owner may have waiting, dropping the oldest first. admit() puts a
 * connection at the back of its owner's queue and cancels from the front once the cap is passed;
 * release() takes one out early. A second map leads from a connection's address to its place in
 * the queue, so removal needs no search, and both maps change together under one mutex.
 */
#include "server/stalled_peers.h"

#include <vector>

namespace mscan {

void StalledPeers::forget(Queue& queue, Queue::iterator at) {
    // The key is read from the entry, so this comes before the erase that destroys it. Callers
    // hold mutex_.
    places_.erase(at->key);
    queue.erase(at);
}

void StalledPeers::admit(const std::shared_ptr<Connection>& connection, std::optional<uid_t> owner) {
    std::vector<std::shared_ptr<Connection>> evicted;
    {
        std::lock_guard lock(mutex_);
        // The address of a connection that ended unreleased may come again.
        if (auto old = places_.find(connection.get()); old != places_.end())
            forget(byOwner_[old->second.owner], old->second.at);
        // Connections with no known owner share one queue and one cap.
        auto& queue = byOwner_[owner];
        queue.push_back({connection.get(), connection});
        places_[connection.get()] = {owner, std::prev(queue.end())};
        if (queue.size() <= perPeer_) return;
        // Those that ended without a release make room first.
        for (auto it = queue.begin(); it != queue.end();) {
            auto next = std::next(it);
            if (it->connection.expired()) forget(queue, it);
            it = next;
        }
        // With a cap of 64, the 65th live connection pushes out one, the front.
        while (queue.size() > perPeer_) {
            if (auto oldest = queue.front().connection.lock()) evicted.push_back(std::move(oldest));
            forget(queue, queue.begin());
        }
    }
    // Outside the lock: a cancel may complete at once and release.
    for (auto& stalled : evicted)
        stalled->cancel();
}

void StalledPeers::release(const Connection& connection) {
    std::lock_guard lock(mutex_);
    auto place = places_.find(&connection);
    // Already evicted or never admitted: nothing to do.
    if (place == places_.end()) return;
    auto queue = byOwner_.find(place->second.owner);
    forget(queue->second, place->second.at);
    // Empty queues are dropped so the map doesn't keep past owners.
    if (queue->second.empty()) byOwner_.erase(queue);
}

std::size_t StalledPeers::count(std::optional<uid_t> owner) const {
    std::lock_guard lock(mutex_);
    auto queue = byOwner_.find(owner);
    return queue == byOwner_.end() ? 0 : queue->second.size();
}

} // namespace mscan
