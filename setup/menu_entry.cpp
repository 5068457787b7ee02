// The program in the desktop's application menu: a desktop entry and its icon in the user's icon
// theme. On a desktop without a tray, and once the window is closed, this is how the user reaches
// the program; starting it from there while it runs hands over to the running copy.

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/damaged_files.h"
#include "core/log.h"
#include "setup/desktop_entry.h"
#include "setup/setup.h"

#include <cstdlib>
#include <system_error>

namespace mscan::Setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view logContext = "меню с програмите";
constexpr std::string_view comment = "Скенерите на компютъра за страницата за сканиране на MERIVANTIS";
// Far above what is written: an entry's few lines with the longest path an executable may have, an
// icon of at most 256 by 256 pixels.
constexpr std::size_t maxEntryBytes = 64 * 1024;
constexpr std::size_t maxIconBytes = 1024 * 1024;

fs::path dataHome(const fs::path& home) {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value && *value == '/') return value;
    return home / ".local/share";
}

enum class Written { unchanged, written, failed };

// Writes `content` to `file` unless it is there already. A failure is logged and leaves the old
// file. A damaged one (a folder, a FIFO, a link, one larger than `maxBytes`) is set aside and
// written anew.
Written writeWhenChanged(Log& log, const fs::path& file, const std::string& content, std::size_t maxBytes) {
    auto current = damagedFiles::readOwn(log, file, maxBytes);
    if (current && current.content == content) return Written::unchanged;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        log.error(logContext, file.parent_path().string() + ": " + ec.message());
        return Written::failed;
    }
    std::string reason;
    if (!files::replaceAtomically(file, content, 0644, &reason)) {
        log.error(logContext, reason);
        return Written::failed;
    }
    return Written::written;
}

// The desktop reads its entries whether or not the cache is fresh; the helper only saves it a
// search, so a system without it loses nothing.
void refreshCache(Log& log, const fs::path& folder, const MenuTools& tools) {
    process::Options options;
    options.timeout = tools.timeout;
    auto result = process::run(tools.updateDesktopDatabase, {"-q", folder.string()}, options);
    if (!result.started) return;
    if (result.exitStatus != 0) {
        log.error(logContext, tools.updateDesktopDatabase.string() + " (" +
                                  std::to_string(result.exitStatus) +
                                  "): " + text::fromUtf8Lossy(result.output));
    }
}

} // namespace

fs::path menuEntryFor(const fs::path& home) {
    return dataHome(home) / "applications" / (AppInfo::bundleId() + ".desktop");
}

fs::path menuEntry() {
    return menuEntryFor(Places::current().home);
}

fs::path menuIconFor(const fs::path& home, int pixels) {
    const std::string size = std::to_string(pixels);
    return dataHome(home) / "icons/hicolor" / (size + "x" + size) / "apps" / (AppInfo::bundleId() + ".png");
}

std::string menuEntryText(const fs::path& executable) {
    auto command = DesktopEntry::execArgument(executable.native());
    if (!command) return {};
    // A plain start: a second copy hands over to the running one, which opens its main window.
    // The window class is the bundle identifier, as the windows set it, so the test build's
    // windows belong to its own entry.
    return "[Desktop Entry]\nType=Application\nName=" + DesktopEntry::stringValue(AppInfo::name()) +
           "\nComment=" + DesktopEntry::stringValue(comment) + "\nExec=" + *command +
           "\nIcon=" + AppInfo::bundleId() +
           "\nCategories=Office;Scanning;\nStartupNotify=false\nStartupWMClass=" + AppInfo::bundleId() + "\n";
}

fs::path symbolicIconFor(const fs::path& home) {
    return dataHome(home) / "icons/hicolor/symbolic/apps" / (AppInfo::bundleId() + "-symbolic.svg");
}

void ensureSymbolicIcon(Log& log, const std::string& svg, const Places& places) {
    const fs::path file = symbolicIconFor(places.home);
    if (svg.empty()) {
        log.error(logContext, "символната икона не се нарисува");
        return;
    }
    if (writeWhenChanged(log, file, svg, maxIconBytes) == Written::written)
        log.add("Меню с програмите: записано (" + file.string() + ").");
}

void ensureMenuEntry(Log& log, const IconDrawing& drawIcon, const Places& places, const MenuTools& tools) {
    const std::string& executable = places.executable.native();
    if (executable.empty()) return;
    // Such a copy is temporary: the entry would point to nothing after the next restart.
    if (executable.find("/AppTranslocation/") != std::string::npos) return;

    const fs::path entry = menuEntryFor(places.home);
    const std::string content = menuEntryText(places.executable);
    if (content.empty()) {
        log.error(logContext,
                  "пътят до програмата не може да се запише в менюто: " + text::fromUtf8Lossy(executable));
        return;
    }

    // The icons first: an entry that names an icon not yet there shows none until the next start.
    bool iconsWritten = false;
    for (int pixels : menuIconSizes) {
        const std::string png = drawIcon ? drawIcon(pixels) : std::string();
        if (png.empty()) {
            log.error(logContext, "иконата " + std::to_string(pixels) + " px не се нарисува");
            continue;
        }
        iconsWritten |=
            writeWhenChanged(log, menuIconFor(places.home, pixels), png, maxIconBytes) == Written::written;
    }
    const Written entryWritten = writeWhenChanged(log, entry, content, maxEntryBytes);
    if (entryWritten == Written::failed) return;
    if (entryWritten == Written::written) refreshCache(log, entry.parent_path(), tools);
    if (entryWritten == Written::written || iconsWritten)
        log.add("Меню с програмите: записано (" + entry.string() + ").");
}

} // namespace mscan::Setup
