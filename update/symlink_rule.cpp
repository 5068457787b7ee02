#include "update/symlink_rule.h"

#include <deque>
#include <vector>

namespace mscan {

namespace {

namespace fs = std::filesystem;

const std::string outside = "сочи извън пакета";

// The folder being resolved, as the names that lead to it from the bundle's folder.
class Place {
public:
    explicit Place(const fs::path& folder) : names_(folder.begin(), folder.end()) {}
    bool atTop() const { return names_.empty(); }
    void enter(const fs::path& name) { names_.push_back(name); }
    void leave() { names_.pop_back(); }
    fs::path path() const {
        fs::path path;
        for (const auto& name : names_)
            path /= name;
        return path;
    }

private:
    std::vector<fs::path> names_;
};

// Puts the components of `target` ahead of what is left to resolve; false for a target that
// starts at the root of the file system, or says nothing.
bool resolveNext(const std::string& target, std::deque<fs::path>& ahead) {
    if (target.empty() || target.front() == '/') return false;
    const fs::path path(target);
    ahead.insert(ahead.begin(), path.begin(), path.end());
    return true;
}

} // namespace

std::optional<std::string> symlinkFault(const fs::path& bundle, const fs::path& link,
                                        const std::string& target, const LinkReader& readLink) {
    // A link that is the bundle's folder itself starts outside it.
    if (link.empty()) return outside;
    Place place(link.parent_path());
    std::deque<fs::path> ahead;
    if (!resolveNext(target, ahead)) return outside;
    std::optional<fs::path> through;
    int followed = 0;
    while (!ahead.empty()) {
        const fs::path name = ahead.front();
        ahead.pop_front();
        // A trailing "/" leaves an empty name.
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // Above the bundle's folder even once is outside: the folder is renamed when the
            // bundle is put in place, so a way back in by its name leads elsewhere then.
            if (place.atTop()) return outside;
            place.leave();
            continue;
        }
        place.enter(name);
        const auto next = readLink(place.path());
        if (!next) continue;
        if (!through) through = place.path();
        // A loop; the kernel gives up here too.
        if (++followed > maxLinksFollowed) break;
        place.leave();
        if (!resolveNext(*next, ahead)) return outside;
    }
    if (through) return "сочи през връзката " + (bundle / *through).string();
    return std::nullopt;
}

} // namespace mscan
