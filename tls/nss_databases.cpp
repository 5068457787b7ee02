#include "tls/nss_databases.h"

#include "base/files.h"
#include "tls/chromium_installs.h"
#include "tls/firefox_profiles.h"

#include <optional>
#include <set>

namespace mscan::nssDatabases {

namespace {

namespace fs = std::filesystem;

// Chrome and Chromium: the folder of older releases, the one of newer releases (in the XDG data
// folder, and where that is by default), each also in the snap's folder; and a Flatpak's, where
// ~/.pki is kept in the application's own folder or its data folder stands for the XDG one.
constexpr const char* chromiumLegacy = ".pki/nssdb";
constexpr const char* chromiumInData = "pki/nssdb"; // under the XDG data folder
constexpr const char* chromiumNewer = ".local/share/pki/nssdb";
constexpr const char* chromiumSnapFolders[] = {"snap/chromium/current/.pki/nssdb",
                                               "snap/chromium/current/.local/share/pki/nssdb"};
constexpr const char* flatpakChromiumFolders[] = {".pki/nssdb", "data/pki/nssdb"}; // under ~/.var/app/ID
// Far above the few lines of each of a user's profiles; a larger file lists none.
constexpr std::size_t maxProfilesIniBytes = 1024 * 1024;
// Where Firefox keeps profiles.ini: its classic folder, the XDG one of newer releases (and where
// that is by default), the snap's, the Flatpak's.
constexpr const char* firefoxInConfig = "mozilla/firefox"; // under the XDG configuration folder
constexpr const char* firefoxFolders[] = {".mozilla/firefox", ".config/mozilla/firefox",
                                          "snap/firefox/common/.mozilla/firefox",
                                          ".var/app/org.mozilla.firefox/.mozilla/firefox"};

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<NssDatabase> databaseIn(const fs::path& folder, BrowserFamily family) {
    if (isFile(folder / "cert9.db")) return NssDatabase{folder, true, family};
    if (isFile(folder / "cert8.db")) return NssDatabase{folder, false, family};
    return std::nullopt;
}

// Where Chromium outside a snap or a Flatpak keeps its database: the older place, and the newer one
// in the XDG data folder and where that is by default.
std::vector<fs::path> chromiumOwnFolders(const UserFolders& user) {
    return {user.home / chromiumLegacy, user.dataHome / chromiumInData, user.home / chromiumNewer};
}

} // namespace

fs::path chromiumDefault(const fs::path& home) {
    return home / chromiumLegacy;
}

bool chromiumHasOne(const UserFolders& user) {
    for (const auto& folder : chromiumOwnFolders(user))
        if (databaseIn(folder, BrowserFamily::chromium)) return true;
    return false;
}

std::vector<NssDatabase> find(const UserFolders& user) {
    const fs::path& home = user.home;
    std::vector<std::pair<fs::path, BrowserFamily>> candidates;
    for (auto& folder : chromiumOwnFolders(user))
        candidates.emplace_back(std::move(folder), BrowserFamily::chromium);
    for (const char* folder : chromiumSnapFolders)
        candidates.emplace_back(home / folder, BrowserFamily::chromium);
    for (const char* id : chromiumInstalls::flatpaks)
        for (const char* folder : flatpakChromiumFolders)
            candidates.emplace_back(home / ".var/app" / id / folder, BrowserFamily::chromium);
    // The XDG folder is absolute, and stays as it is under `home /`.
    std::vector<fs::path> firefoxBases{user.configHome / firefoxInConfig};
    firefoxBases.insert(firefoxBases.end(), std::begin(firefoxFolders), std::end(firefoxFolders));
    for (const fs::path& folder : firefoxBases) {
        fs::path base = home / folder;
        // Firefox's own file, which a user's set-up may link from elsewhere.
        if (auto ini = files::read(base / "profiles.ini", maxProfilesIniBytes, files::Links::followed)) {
            for (auto& profile : firefoxProfiles::parse(ini.content, base))
                candidates.emplace_back(std::move(profile), BrowserFamily::firefox);
        }
    }

    std::vector<NssDatabase> found;
    std::set<fs::path> seen;
    for (const auto& [candidate, family] : candidates) {
        auto database = databaseIn(candidate, family);
        if (!database) continue;
        std::error_code error;
        fs::path real = fs::canonical(candidate, error);
        if (!seen.insert(error ? candidate : real).second) continue;
        found.push_back(*database);
    }
    return found;
}

} // namespace mscan::nssDatabases
