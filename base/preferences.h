#pragma once
// The user's preferences of one application: a UTF-8 file of `key=value` lines (the value is the
// rest of the line, unquoted; Booleans are true/false, numbers decimal with a "."). Every read
// looks at the file as it is now, so a change made by another process is seen at once; every
// write replaces the file in one step and keeps the lines it does not know. A file that is damaged
// (not a regular file, a link, larger than maxBytes) reads as no keys and is never written over.
// Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mscan {

class Preferences {
public:
    // Far above a store of a few keys; a larger file was not written here and holds no keys.
    static constexpr std::size_t maxBytes = 256 * 1024;

    explicit Preferences(std::filesystem::path file);

    std::optional<std::string> string(std::string_view key) const;
    // A stored "true" or "false"; nothing for a missing key or another value.
    std::optional<bool> boolean(std::string_view key) const;
    // A stored whole decimal number; nothing for a missing key or another value.
    std::optional<long long> integer(std::string_view key) const;
    // A stored finite decimal number with an optional "." fraction ("30", "2.5", "-1"); nothing for
    // a missing key or another value.
    std::optional<double> number(std::string_view key) const;

    // False when the file could not be written. Keys may not contain "=" or line ends, values no
    // line ends; such a call is refused.
    bool set(std::string_view key, std::string_view value);
    // A text literal is a text, not a Boolean (without this it would convert to `bool`).
    bool set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
    bool set(std::string_view key, bool value) {
        return set(key, std::string_view(value ? "true" : "false"));
    }
    bool remove(std::string_view key);
    // Removes the whole store (the file).
    bool removeAll();

    const std::filesystem::path& file() const { return file_; }

private:
    std::optional<std::string> lookup(std::string_view key) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

} // namespace mscan
