#include "tls/nss_databases.h"

#include "base/files.h"
#include "tls/firefox_profiles.h"

#include <optional>
#include <set>

namespace mscan::nssDatabases {

namespace {

namespace fs = std::filesystem;

// Chrome and Chromium: the folder of older releases, the one of newer Chrome, the snap's.
constexpr const char* chromiumFolders[] = {".pki/nssdb", ".local/share/pki/nssdb",
                                           "snap/chromium/current/.pki/nssdb"};
// Far above the few lines of each of a user's profiles; a larger file lists none.
constexpr std::size_t maxProfilesIniBytes = 1024 * 1024;
// Where Firefox keeps profiles.ini: its classic folder, the XDG one of newer releases, the snap's,
// the Flatpak's.
constexpr const char* firefoxFolders[] = {".mozilla/firefox", ".config/mozilla/firefox",
                                          "snap/firefox/common/.mozilla/firefox",
                                          ".var/app/org.mozilla.firefox/.mozilla/firefox"};

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<NssDatabase> databaseIn(const fs::path& folder) {
    if (isFile(folder / "cert9.db")) return NssDatabase{folder, true};
    if (isFile(folder / "cert8.db")) return NssDatabase{folder, false};
    return std::nullopt;
}

} // namespace

fs::path chromiumDefault(const fs::path& home) {
    return home / chromiumFolders[0];
}

std::vector<NssDatabase> find(const fs::path& home) {
    std::vector<fs::path> candidates;
    for (const char* folder : chromiumFolders)
        candidates.push_back(home / folder);
    for (const char* folder : firefoxFolders) {
        fs::path base = home / folder;
        // Firefox's own file, which a user's set-up may link from elsewhere.
        if (auto ini = files::read(base / "profiles.ini", maxProfilesIniBytes, files::Links::followed)) {
            for (auto& profile : firefoxProfiles::parse(ini.content, base))
                candidates.push_back(std::move(profile));
        }
    }

    std::vector<NssDatabase> found;
    std::set<fs::path> seen;
    for (const auto& candidate : candidates) {
        auto database = databaseIn(candidate);
        if (!database) continue;
        std::error_code error;
        fs::path real = fs::canonical(candidate, error);
        if (!seen.insert(error ? candidate : real).second) continue;
        found.push_back(*database);
    }
    return found;
}

} // namespace mscan::nssDatabases
