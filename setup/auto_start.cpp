// Start with the user's graphical session: an XDG autostart entry, which the session reads at
// login. The entry is only written here, never run: it takes effect at the next login.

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

} // namespace

std::filesystem::path agentFor(const std::filesystem::path& home) {
    return configHome(home) / "autostart" / (AppInfo::bundleId() + ".desktop");
}

std::filesystem::path agent() {
    return agentFor(Places::current().home);
}

std::string agentText(const std::filesystem::path& executable) {
    auto command = DesktopEntry::execArgument(executable.native());
    if (!command) return {};
    // Autostart entries are read by graphical sessions only; the file name is the bundle
    // identifier, by which the session and the user's settings know the entry.
    return "[Desktop Entry]\nType=Application\nName=" + AppInfo::name() + "\nExec=" + *command +
           " /tray\nX-GNOME-Autostart-enabled=true\n";
}

void ensureAutoStart(Log& log, const Places& places) {
    const std::string& executable = places.executable.native();
    if (executable.empty()) return;
    // Such a copy is temporary: the entry would point to nothing after the next restart.
    if (executable.find("/AppTranslocation/") != std::string::npos) return;

    const std::filesystem::path file = agentFor(places.home);
    const std::string content = agentText(places.executable);
    if (content.empty()) {
        log.error(logContext, "пътят до програмата не може да се запише във файла за стартиране: " +
                                  text::fromUtf8Lossy(executable));
        return;
    }
    // A damaged entry (a folder, a FIFO, a link in its place) is set aside and written anew, as a
    // missing one.
    auto current = damagedFiles::readOwn(log, file, maxEntryBytes);
    if (current && current.content == content) return;

    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        log.error(logContext, file.parent_path().string() + ": " + ec.message());
        return;
    }
    std::string reason;
    if (!files::replaceAtomically(file, content, 0644, &reason)) {
        log.error(logContext, reason);
        return;
    }
    log.add("Тръгване с компютъра: записано (" + file.string() + ").");
}

} // namespace mscan::Setup
