#pragma once
// The user's preferences of one application: a UTF-8 file of `key=value` lines (the value is the
// rest of the line, unquoted; Booleans are true/false, numbers decimal with a "."). The parsed
// keys are kept, and every read first looks at the file's identity, size and modification time:
// the file is read again only when one of them has changed, so a change made by another process
// is still seen at once while a request that asks for a key costs a stat, not a read. Every write
// replaces the file in one step, keeps the lines it does not know and updates the kept keys. A file
// that is damaged (not a regular file, a link, larger than maxBytes) reads as no keys and is never
// written over. Safe from any thread.

#include "base/files.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace mscan {

struct PreferencesTimings {
    // File systems stamp a change with a coarse clock (a timer tick of up to 10 ms, whole seconds
    // on some), so a file rewritten in place within one stamp, to the same size, looks unchanged.
    // Kept keys of a file whose stamp is this close to the moment it was looked at are therefore
    // not trusted: the next read reads it again.
    std::chrono::nanoseconds sameStamp = std::chrono::seconds(2);
};

class Preferences {
public:
    // Far above a store of a few keys; a larger file was not written here and holds no keys.
    static constexpr std::size_t maxBytes = 256 * 1024;
    // How the file is read; tests count the reads through it.
    using Reader = std::function<files::Read(const std::filesystem::path&, std::size_t maxBytes)>;

    explicit Preferences(std::filesystem::path file, PreferencesTimings timings = {}, Reader reader = {});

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
    // What tells one version of the file from another without reading it.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Stamp& other) const;
    };
    // The keys of the file as last read or written (the last line of a key counts), and its stamp
    // then; `trusted` is false when that stamp was too fresh to tell a later change from it.
    struct Kept {
        std::map<std::string, std::string, std::less<>> values;
        Stamp stamp;
        bool trusted = false;
    };

    std::optional<std::string> lookup(std::string_view key) const;
    // The kept keys, read again when the file may have changed; nothing when the file is damaged
    // or cannot be read.
    const Kept* current() const;
    // Parses content into kept_ (stamp and trust left to the caller).
    void keep(std::string_view content) const;
    // Keeps what this object has just written, with the stamp of the file now in place.
    void keepWritten(std::string_view content) const;
    // Replaces the file with content and keeps its keys; the caller holds mutex_ and the writers' lock.
    bool write(const std::string& content);

    std::filesystem::path file_;
    PreferencesTimings timings_;
    Reader reader_;
    mutable std::mutex mutex_;
    mutable std::optional<Kept> kept_;
};

} // namespace mscan
