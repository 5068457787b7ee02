#include "base/preferences.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace mscan {

namespace {

// The key of one line, or nothing for a line without "=" (kept as it is on rewrite).
std::optional<std::string_view> keyOf(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return line.substr(0, eq);
}

bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

} // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> Preferences::lookup(std::string_view key) const {
    auto content = files::read(file_);
    if (!content) return std::nullopt;
    std::optional<std::string> found;
    // A key written twice by hand counts with its last line.
    for (const auto& line : text::split(*content, "\n", true)) {
        auto k = keyOf(line);
        if (k && *k == key) found = std::string(line.substr(k->size() + 1));
    }
    return found;
}

std::optional<std::string> Preferences::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return lookup(key);
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    auto value = string(key);
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

std::optional<long long> Preferences::integer(std::string_view key) const {
    auto value = string(key);
    if (!value || value->empty()) return std::nullopt;
    long long n = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    auto [ptr, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

bool Preferences::set(std::string_view key, std::string_view value) {
    if (key.empty() || key.find('=') != std::string_view::npos || hasLineEnd(key) || hasLineEnd(value)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    auto content = files::read(file_).value_or("");
    std::vector<std::string> lines;
    bool replaced = false;
    for (auto& line : text::split(content, "\n", true)) {
        auto k = keyOf(line);
        if (k && *k == key) {
            if (replaced) continue;
            line = std::string(key) + "=" + std::string(value);
            replaced = true;
        }
        lines.push_back(std::move(line));
    }
    if (!replaced) lines.push_back(std::string(key) + "=" + std::string(value));
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    return files::replaceAtomically(file_, text::join(lines, "\n") + "\n", 0600);
}

bool Preferences::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto content = files::read(file_);
    if (!content) return true;
    std::vector<std::string> lines;
    bool removed = false;
    for (auto& line : text::split(*content, "\n", true)) {
        auto k = keyOf(line);
        if (k && *k == key) {
            removed = true;
            continue;
        }
        lines.push_back(std::move(line));
    }
    if (!removed) return true;
    return files::replaceAtomically(file_, lines.empty() ? "" : text::join(lines, "\n") + "\n", 0600);
}

bool Preferences::removeAll() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    return !ec;
}

} // namespace mscan
