#pragma once
// What the updater needs from the desktop session to hand over to a new version: the "ready"
// notification of the new instance, and the other running instances, to end them on a roll-back.
// The application gives the session-bus implementation; nothing here needs Qt.

#include <cstdint>
#include <functional>
#include <string>

namespace mscan {

class UpdateHost {
public:
    using Token = std::uint64_t;
    virtual ~UpdateHost() = default;

    // Calls `posted` (on any thread) each time the notification `name` is posted by any process
    // of this user; once this returns, no such post is missed. Safe from any thread.
    virtual Token observe(std::string name, std::function<void()> posted) = 0;
    virtual void stopObserving(Token token) = 0;
    // Ends every other running instance of this application at once, and returns once they have
    // gone (or after a bounded wait), so that what they held is free again.
    virtual void endOtherInstances() = 0;
};

} // namespace mscan
