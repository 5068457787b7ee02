#pragma once
// The user's answers about web pages, one per origin, kept in "origins.txt" in the data folder:
// one "allowed=…" or "refused=…" line each. The file is read once, at construction, and replaced
// in one step after each change. Any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan {

class Log;

class OriginStore {
public:
    // Far above the answers a user gives by hand.
    static constexpr std::size_t maxBytes = 64 * 1024;

    // "origins.txt" in the data folder.
    static std::filesystem::path file();

    // Reads `file`; a damaged one is set aside (with its line in `log`) and read as empty.
    OriginStore(Log& log, std::filesystem::path file = OriginStore::file());

    // The user's answer for `origin`: true allowed, false refused, nothing when never asked.
    std::optional<bool> answer(const std::string& origin) const;
    // Keeps the answer and rewrites the file; false when the file could not be written (the answer
    // then holds until the program ends).
    bool keep(const std::string& origin, bool allowed);
    // Takes the answer back, so that the origin is asked again; false when the file could not be
    // written.
    bool forget(const std::string& origin);
    // The allowed origins, sorted.
    std::vector<std::string> allowed() const;

    // Runs after each change, outside the store's lock, on the thread that made it.
    void onChange(std::function<void()> changed);

    // The file's text, and its reading: unknown lines are skipped.
    static std::string text(const std::map<std::string, bool>& answers);
    static std::map<std::string, bool> parse(std::string_view text);

private:
    bool write(); // lock held

    Log& log_;
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, bool> answers_;
    std::function<void()> changed_;
};

} // namespace mscan
