/*
 * Keeps the yes or no given for each origin in a map, which is filled from a text file once, at
 * construction, and answers lookups from then on. A change updates the map and rewrites the whole
 * file under the mutex, then runs the change callback after releasing it. The map leads: when the
 * file cannot be written, the new answer still holds in memory.
 */
#include "server/origin_store.h"

#include "base/files.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/damaged_files.h"
#include "core/log.h"
#include "server/origin_decision.h"

#include <algorithm>

namespace mscan {

namespace {

constexpr std::string_view allowedKey = "allowed=";
constexpr std::string_view refusedKey = "refused=";

// An origin with a control character would break the file's lines; its answer holds for this run.
bool fitsOnALine(std::string_view origin) {
    // The empty origin is left out too, as parse() skips a key with nothing after it.
    return !origin.empty() && std::none_of(origin.begin(), origin.end(), [](char c) {
        return isControlByte(static_cast<unsigned char>(c));
    });
}

} // namespace

std::filesystem::path OriginStore::file() {
    return AppInfo::dataDir() / "origins.txt";
}

OriginStore::OriginStore(Log& log, std::filesystem::path file) : log_(log), file_(std::move(file)) {
    auto read = damagedFiles::readOwn(log_, file_, maxBytes);
    // When the file gives no content the map stays empty, so no origin has an answer yet.
    if (read) answers_ = parse(read.content);
}

std::optional<bool> OriginStore::answer(const std::string& origin) const {
    std::lock_guard lock(mutex_);
    auto found = answers_.find(origin);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
}

// False means only that the file was not written; the answer counts from now on all the same.
bool OriginStore::keep(const std::string& origin, bool allowed) {
    bool written = false;
    std::function<void()> changed;
    {
        std::lock_guard lock(mutex_);
        answers_[origin] = allowed;
        written = write();
        changed = changed_;
    }
    // Called on a copy and without the mutex, so that the callback may itself call answer() or
    // allowed().
    if (changed) changed();
    return written;
}

bool OriginStore::forget(const std::string& origin) {
    bool written = false;
    std::function<void()> changed;
    {
        std::lock_guard lock(mutex_);
        // Nothing was removed, so the file is not rewritten and the callback does not run.
        if (answers_.erase(origin) == 0) return true;
        written = write();
        changed = changed_;
    }
    if (changed) changed();
    return written;
}

std::vector<std::string> OriginStore::allowed() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> origins;
    for (const auto& [origin, allowed] : answers_) {
        if (allowed) origins.push_back(origin);
    }
    return origins;
}

void OriginStore::onChange(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    // Replaces the callback set before; an empty function ends the notices.
    changed_ = std::move(changed);
}

std::string OriginStore::text(const std::map<std::string, bool>& answers) {
    std::string out;
    for (const auto& [origin, allowed] : answers) {
        if (!fitsOnALine(origin)) continue;
        out += std::string(allowed ? allowedKey : refusedKey) + origin + "\n";
    }
    return out;
}

std::map<std::string, bool> OriginStore::parse(std::string_view text) {
    std::map<std::string, bool> answers;
    for (const auto& line : text::split(text, "\n", true)) {
        std::string_view view(line);
        // "allowed=x" gives x the value true, while "allowed=" alone is skipped, as is a line with
        // neither key. For an origin named twice the last line wins.
        if (view.substr(0, allowedKey.size()) == allowedKey && view.size() > allowedKey.size())
            answers[std::string(view.substr(allowedKey.size()))] = true;
        else if (view.substr(0, refusedKey.size()) == refusedKey && view.size() > refusedKey.size())
            answers[std::string(view.substr(refusedKey.size()))] = false;
    }
    return answers;
}

// Runs with the mutex held by keep() or forget(), so the map cannot change while its text is made.
bool OriginStore::write() {
    // What stands in the file's place instead of a file is set aside first, as at the start.
    if (!damagedFiles::clearFilePlace(log_, file_, maxBytes)) return false;
    // A failure here is not reported by itself: without the directory the write below fails and
    // logs its error.
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    std::string error;
    if (files::replaceAtomically(file_, text(answers_), 0600, &error)) return true;
    log_.add("Отговорите за уеб страниците не се записаха в " + file_.string() + ": " + error);
    return false;
}

} // namespace mscan
