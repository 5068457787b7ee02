#pragma once
// Whether Chromium, or a browser built on it, is installed on this computer: those browsers make
// their NSS database only when they first run, and without our CA, so the trust step makes it for
// them beforehand. Found by the names their packages give them: the executables on the system's
// folders of programs (Debian's and Ubuntu's packages, the vendors' own, the snaps' /snap/bin)
// and the Flatpak ids, installed for the machine or for this user.

#include <filesystem>
#include <vector>

namespace mscan::chromiumInstalls {

// The executables: Chromium (Debian "chromium", Ubuntu's and others' "chromium-browser", the snap
// "chromium"), Google Chrome in its channels, Brave, Microsoft Edge, Vivaldi, Opera, Yandex.
inline constexpr const char* executables[] = {"chromium",
                                              "chromium-browser",
                                              "google-chrome",
                                              "google-chrome-stable",
                                              "google-chrome-beta",
                                              "google-chrome-unstable",
                                              "brave-browser",
                                              "brave-browser-stable",
                                              "brave",
                                              "microsoft-edge",
                                              "microsoft-edge-stable",
                                              "microsoft-edge-beta",
                                              "microsoft-edge-dev",
                                              "vivaldi",
                                              "vivaldi-stable",
                                              "opera",
                                              "yandex-browser"};
// The Flatpak applications of the same browsers.
inline constexpr const char* flatpaks[] = {
    "org.chromium.Chromium", "io.github.ungoogled_software.ungoogled_chromium",
    "com.google.Chrome",     "com.google.ChromeDev",
    "com.brave.Browser",     "com.microsoft.Edge",
    "com.vivaldi.Vivaldi",   "com.opera.Opera"};

// Where to look. Empty lists: the standard places for the user whose XDG data folder is given.
struct Places {
    std::vector<std::filesystem::path> programFolders; // /usr/bin, /usr/local/bin, /snap/bin
    std::vector<std::filesystem::path> flatpakFolders; // /var/lib/flatpak/app, ~/.local/share/flatpak/app
};

bool installed(const Places& places, const std::filesystem::path& dataHome);

} // namespace mscan::chromiumInstalls
