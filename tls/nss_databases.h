#pragma once
// The NSS certificate databases of one user that the browsers read: Chrome and Chromium (also as a
// snap) and every Firefox profile (also as a snap or a Flatpak).

#include <filesystem>
#include <string>
#include <vector>

namespace mscan {

struct NssDatabase {
    std::filesystem::path folder;
    bool sql = true; // cert9.db; false: only the old cert8.db is there
    // What certutil's -d takes: "sql:FOLDER" or "dbm:FOLDER".
    std::string spec() const { return (sql ? "sql:" : "dbm:") + folder.string(); }
};

namespace nssDatabases {

// The database Chromium and Chrome make when there is none, and that we make in their place.
std::filesystem::path chromiumDefault(const std::filesystem::path& home);

// The databases that exist under `home`, each folder once (a folder reached by a link too).
std::vector<NssDatabase> find(const std::filesystem::path& home);

} // namespace nssDatabases
} // namespace mscan
