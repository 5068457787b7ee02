#pragma once
// The connections that still owe their TLS handshake or their request head, by the user whose
// process holds their other end. Each user may have only so many: one more closes that user's
// oldest, so a program that opens connections and never finishes them holds a bounded number of
// the service's descriptors, and never any of another user's share. Thread-safe.

#include "server/connection.h"

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <unordered_map>

namespace mscan {

class StalledPeers {
public:
    explicit StalledPeers(std::size_t perPeer) : perPeer_(perPeer) {}

    // A connection was accepted from a process of `owner` (nothing: not known).
    void admit(const std::shared_ptr<Connection>& connection, std::optional<uid_t> owner);
    // The connection owes nothing more: its head has come, or it is closed.
    void release(const Connection& connection);
    // How many `owner` has now, closed ones not yet released included.
    std::size_t count(std::optional<uid_t> owner) const;

private:
    using Owner = std::optional<uid_t>;
    // A connection that ends without a release stays until its owner's queue is full; the key
    // finds its place even then.
    struct Entry {
        const Connection* key;
        std::weak_ptr<Connection> connection;
    };
    using Queue = std::list<Entry>; // oldest first
    struct Place {
        Owner owner;
        Queue::iterator at;
    };

    void forget(Queue& queue, Queue::iterator at); // lock held

    std::size_t perPeer_;
    mutable std::mutex mutex_;
    std::map<Owner, Queue> byOwner_;
    std::unordered_map<const Connection*, Place> places_;
};

} // namespace mscan
