// Start with the user's graphical session: an XDG autostart entry, which the session reads at
// login. The entry is only written here, never run: it takes effect at the next login. The
// desktop's own settings switch it off in the same file; that switch is the user's, and stays.

#include "base/files.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/damaged_files.h"
#include "core/log.h"
#include "setup/desktop_entry.h"
#include "setup/setup.h"

#include <cstdlib>
#include <system_error>

namespace mscan::Setup {

namespace {

constexpr std::string_view logContext = "тръгване с компютъра";
// Far above an entry's few lines with the longest path an executable may have.
constexpr std::size_t maxEntryBytes = 64 * 1024;

std::filesystem::path configHome(const std::filesystem::path& home) {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    if (value && *value == '/') return value;
    return home / ".config";
}

// A Boolean as the sessions read it: GLib takes "true" and "1", KDE and Xfce also "on" and "yes",
// in any case. A switch that any of them reads as set counts as set.
bool readsTrue(const DesktopEntry::Keys& keys, std::string_view key) {
    auto it = keys.find(key);
    if (it == keys.end()) return false;
    const std::string value = text::lowercased(it->second);
    return value == "true" || value == "1" || value == "on" || value == "yes";
}

bool readsFalse(const DesktopEntry::Keys& keys, std::string_view key) {
    auto it = keys.find(key);
    if (it == keys.end()) return false;
    const std::string value = text::lowercased(it->second);
    return value == "false" || value == "0";
}

AutoStartSwitches switchesIn(std::string_view entry) {
    const auto keys = DesktopEntry::keysOf(entry);
    return {readsTrue(keys, "Hidden"), readsFalse(keys, "X-GNOME-Autostart-enabled")};
}

// The entry as it stands; nothing when there is none or it is damaged.
std::optional<std::string> readAgent(const std::filesystem::path& file) {
    auto read = files::read(file, maxEntryBytes);
    if (!read) return std::nullopt;
    return std::move(read.content);
}

// The same for the start's own look: a damaged entry (a folder, a FIFO, a link in its place) is
// set aside, so that it is written anew as a missing one.
std::optional<std::string> readAgent(Log& log, const std::filesystem::path& file) {
    auto read = damagedFiles::readOwn(log, file, maxEntryBytes);
    if (!read) return std::nullopt;
    return std::move(read.content);
}

// Whether the running executable may go into the entry: not when there is none, nor from a
// translocated copy, which is temporary (the entry would point to nothing after the next restart).
bool usable(const Places& places) {
    const std::string& executable = places.executable.native();
    return !executable.empty() && executable.find("/AppTranslocation/") == std::string::npos;
}

// Writes `content` to `file` in one step; a failure is logged and leaves the old file.
bool write(Log& log, const std::filesystem::path& file, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        log.error(logContext, file.parent_path().string() + ": " + ec.message());
        return false;
    }
    std::string reason;
    if (!files::replaceAtomically(file, content, 0644, &reason)) {
        log.error(logContext, reason);
        return false;
    }
    return true;
}

// The entry's text for the running executable; empty, and the reason logged, when its path cannot
// be written in an entry.
std::string textFor(Log& log, const Places& places, AutoStartSwitches switches) {
    std::string content = agentText(places.executable, switches);
    if (content.empty()) {
        log.error(logContext, "пътят до програмата не може да се запише във файла за стартиране: " +
                                  text::fromUtf8Lossy(places.executable.native()));
    }
    return content;
}

} // namespace

std::filesystem::path agentFor(const std::filesystem::path& home) {
    return configHome(home) / "autostart" / (AppInfo::bundleId() + ".desktop");
}

std::filesystem::path agent() {
    return agentFor(Places::current().home);
}

std::string agentText(const std::filesystem::path& executable, AutoStartSwitches switches) {
    auto command = DesktopEntry::execArgument(executable.native());
    if (!command) return {};
    // Autostart entries are read by graphical sessions only; the file name is the bundle
    // identifier, by which the session and the user's settings know the entry.
    std::string content =
        "[Desktop Entry]\nType=Application\nName=" + AppInfo::name() + "\nExec=" + *command +
        " /tray\nX-GNOME-Autostart-enabled=" + (switches.gnomeDisabled ? "false" : "true") + "\n";
    if (switches.hidden) content += "Hidden=true\n";
    return content;
}

void ensureAutoStart(Log& log, const Places& places) {
    if (!usable(places)) return;

    const std::filesystem::path file = agentFor(places.home);
    const std::optional<std::string> existing = readAgent(log, file);
    // Whatever else the file holds becomes ours again; the desktop's switches stay as they are.
    const AutoStartSwitches switches = existing ? switchesIn(*existing) : AutoStartSwitches{};
    const std::string content = textFor(log, places, switches);
    if (content.empty() || existing == content) return;
    if (!write(log, file, content)) return;
    if (switches.on()) {
        log.add("Тръгване с компютъра: записано (" + file.string() + ").");
    } else {
        log.add("Тръгване с компютъра: записано, остава изключено (" + file.string() + ").");
    }
}

bool autoStartEnabled(const Places& places) {
    const auto existing = readAgent(agentFor(places.home));
    return existing && switchesIn(*existing).on();
}

bool setAutoStart(Log& log, bool on, const Places& places) {
    if (!usable(places)) {
        log.error(logContext, "програмата не работи от мястото си и не може да тръгва с компютъра");
        return false;
    }
    const std::filesystem::path file = agentFor(places.home);
    // Off for every session, whichever of the two switches it reads; on by neither.
    const std::string content =
        textFor(log, places, on ? AutoStartSwitches{} : AutoStartSwitches{true, true});
    if (content.empty()) return false;
    if (readAgent(log, file) == content) return true;
    if (!write(log, file, content)) return false;
    log.add(std::string("Тръгване с компютъра: ") + (on ? "включено" : "изключено") + " (" + file.string() +
            ").");
    return true;
}

} // namespace mscan::Setup
