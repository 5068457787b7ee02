#pragma once
// Notifications between the processes of this user, named `bundleId` + a suffix (".show",
// ".ready", ".test.about", ...). On the wire each one is a broadcast signal on the session bus:
// object path "/", interface `bundleId`, member "Notify", one string argument, the full name.
// Any process may post one, e.g.
//   dbus-send --session --type=signal / <bundleId>.Notify string:<bundleId>.show
// Without a session bus posting and observing do nothing, and nothing fails.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mscan {

class NotifyReceiver;

class Notifications final {
public:
    using Observer = std::function<void()>;
    using Token = std::uint64_t;

    // Create on the main thread, after the QCoreApplication: observers are called there.
    explicit Notifications(std::string bundleId);
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // Posts the notification `name` (the full name) to every observer in every process of this
    // user, this one included. Returns once the bus has taken it, so that the process may end
    // right after; false when there is no session bus. Safe from any thread.
    bool post(std::string_view name);

    // Calls `observer` on the main thread each time `name` is posted; by the time this returns
    // the bus delivers it to us. Safe from any thread; the token ends the observation.
    Token observe(std::string name, Observer observer);
    void stopObserving(Token token);

    // Whether notifications reach other processes (there is a session bus).
    bool connected() const { return connected_; }

private:
    friend class NotifyReceiver;
    struct Entry {
        std::string name;
        std::shared_ptr<Observer> observer;
    };
    // Main thread: calls every observer of `name`.
    void deliver(const std::string& name);

    std::string bundleId_;
    bool connected_ = false;
    std::unique_ptr<NotifyReceiver> receiver_;
    std::mutex lock_;
    Token next_ = 1;
    std::map<Token, Entry> observers_;
};

} // namespace mscan
