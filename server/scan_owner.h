#pragma once
// Whose pages the current scan's are: the origin of the page that asked for the latest scan, or
// no origin for the user's own program. A "/next" of anyone else takes none of them. Any thread.

#include <mutex>
#include <optional>
#include <string>

namespace mscan {

class ScanOwner {
public:
    using Origin = std::optional<std::string>; // nothing: a request without an Origin header

    // A scan is asked for by `origin`: its pages are that origin's from now on.
    void started(Origin origin) {
        std::lock_guard lock(mutex_);
        owner_ = std::move(origin);
        anyScan_ = true;
    }
    // Whether a caller of `origin` may take the current scan's pages. Before the first scan there
    // are none, and anyone hears so.
    bool mayTake(const Origin& origin) const {
        std::lock_guard lock(mutex_);
        return !anyScan_ || owner_ == origin;
    }

private:
    mutable std::mutex mutex_;
    bool anyScan_ = false;
    Origin owner_;
};

} // namespace mscan
