#include "tls/browser_processes.h"

#include "base/files.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::browserProcesses {

namespace {

namespace fs = std::filesystem;

struct Known {
    const char* executable;
    BrowserFamily family;
    const char* name;
};

// The executables of the browsers' main processes, as their packages install them. Chromium's snap
// runs an executable named "chrome" too; its path tells it apart.
constexpr Known known[] = {
    {"chromium", BrowserFamily::chromium, "Chromium"},
    {"chromium-browser", BrowserFamily::chromium, "Chromium"},
    {"chrome", BrowserFamily::chromium, "Google Chrome"},
    {"brave", BrowserFamily::chromium, "Brave"},
    {"msedge", BrowserFamily::chromium, "Microsoft Edge"},
    {"vivaldi-bin", BrowserFamily::chromium, "Vivaldi"},
    {"opera", BrowserFamily::chromium, "Opera"},
    {"yandex_browser", BrowserFamily::chromium, "Yandex"},
    {"firefox", BrowserFamily::firefox, "Firefox"},
    {"firefox-esr", BrowserFamily::firefox, "Firefox"},
    {"firefox-bin", BrowserFamily::firefox, "Firefox"},
};

const Known* browserOf(const fs::path& executable) {
    const std::string name = executable.filename().string();
    for (const auto& browser : known) {
        if (name != browser.executable) continue;
        static constexpr Known chromiumSnap{"chrome", BrowserFamily::chromium, "Chromium"};
        if (executable.string().find("/snap/chromium/") != std::string::npos) return &chromiumSnap;
        return &browser;
    }
    return nullptr;
}

// A process's environment is bounded by the kernel's limit on a program's arguments and
// environment together (ARG_MAX, 2 MiB on Linux by default); more is no process's.
constexpr std::size_t maxEnvironmentBytes = 4 * 1024 * 1024;

// The process's HOME, or nothing when its environment says none.
std::optional<std::string> homeOf(const fs::path& process) {
    auto environment = files::read(process / "environ", maxEnvironmentBytes);
    if (!environment) return std::nullopt;
    constexpr std::string_view key = "HOME=";
    std::string_view rest(environment.content);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        if (entry.substr(0, key.size()) == key) return std::string(entry.substr(key.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace

std::vector<Running> running(const fs::path& home) {
    std::vector<Running> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::error_code unreadable;
        fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
        if (unreadable) continue;
        const Known* browser = browserOf(executable);
        if (!browser) continue;
        // Another HOME reads other databases (and a test's browser is not the user's). A browser's
        // own helpers, which read none, run without one: Chromium empties their environment.
        auto processHome = homeOf(entry.path());
        if (!processHome || fs::path(*processHome).lexically_normal() != home.lexically_normal()) continue;
        bool named = std::any_of(found.begin(), found.end(),
                                 [&](const Running& one) { return one.name == browser->name; });
        if (!named) found.push_back({browser->family, browser->name});
    }
    return found;
}

} // namespace mscan::browserProcesses
