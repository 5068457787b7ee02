#pragma once
// The NSS certificate databases of one user that the browsers read: Chrome and Chromium (also as a
// snap or a Flatpak) and every Firefox profile (also as a snap or a Flatpak).

#include <filesystem>
#include <string>
#include <vector>

namespace mscan {

// Which family of browsers reads a database.
enum class BrowserFamily { chromium, firefox };

struct NssDatabase {
    std::filesystem::path folder;
    bool sql = true; // cert9.db; false: only the old cert8.db is there
    BrowserFamily family = BrowserFamily::chromium;
    // What certutil's -d takes: "sql:FOLDER" or "dbm:FOLDER".
    std::string spec() const { return (sql ? "sql:" : "dbm:") + folder.string(); }
};

// Where one user's browsers keep their files: the home folder and the XDG folders of data and of
// configuration, which Chromium (its newer database) and Firefox (its newer profiles.ini) follow.
struct UserFolders {
    std::filesystem::path home;
    std::filesystem::path dataHome;   // $XDG_DATA_HOME, by default ~/.local/share
    std::filesystem::path configHome; // $XDG_CONFIG_HOME, by default ~/.config
};

namespace nssDatabases {

// The database Chromium and Chrome made before they moved to the XDG data folder, and that we make
// in their place: both read it whenever it exists, the newer ones before their own.
std::filesystem::path chromiumDefault(const std::filesystem::path& home);

// Whether Chromium (outside a snap or a Flatpak) has a database of its own yet, in either place.
bool chromiumHasOne(const UserFolders& user);

// The databases that exist for `user`, each folder once (a folder reached by a link too).
std::vector<NssDatabase> find(const UserFolders& user);

} // namespace nssDatabases
} // namespace mscan
