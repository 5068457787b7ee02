#pragma once
// Installation management: the offer to move the program into an Applications folder, its start
// with the user's graphical session, and its removal. All of it runs on the main thread; the
// questions and messages go through `Alerts`.

#include "base/main_queue.h"
#include "setup/places.h"
#include "tls/alerts.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace mscan {
class Log;
}

namespace mscan::Setup {

// Unless the bundle already lies in an Applications folder, asks to move it to one, moves or
// copies it there and starts the copy there with the single argument "/moved". True when the
// bundle now lies in an Applications folder (whether or not the copy started): the caller then
// ends this process. False in every other case, and this process goes on.
bool offerMoveToApplications(Log& log, Alerts& alerts, const Places& places = Places::current());

// The autostart entry that the desktop session reads at login:
// $XDG_CONFIG_HOME (or ~/.config) + "/autostart/" + AppInfo::bundleId() + ".desktop".
std::filesystem::path agent();
// agent() for the user whose home folder is `home` (used when XDG_CONFIG_HOME is not set).
std::filesystem::path agentFor(const std::filesystem::path& home);
// How the desktops switch an autostart entry off in the user's copy: Xfce's settings and KDE's
// write Hidden=true (the autostart rules' "as if there were no entry"), GNOME's session settings
// X-GNOME-Autostart-enabled=false. Either keeps the session from starting it.
struct AutoStartSwitches {
    bool hidden = false;        // Hidden=true
    bool gnomeDisabled = false; // X-GNOME-Autostart-enabled=false
    bool on() const { return !hidden && !gnomeDisabled; }
};
// The entry's text for `executable` with `switches`; empty when the path cannot be written in an
// entry (not UTF-8, or control characters other than line ends and tabs).
std::string agentText(const std::filesystem::path& executable, AutoStartSwitches switches = {});
// Writes agent() so that the session starts the running executable with "/tray" at login; only
// when its content would change. An entry the user switched off keeps its switch. Reports only
// through the log.
void ensureAutoStart(Log& log, const Places& places = Places::current());
// Whether the session starts the program at login: the entry is there and switched on.
bool autoStartEnabled(const Places& places = Places::current());
// Switches the start at login on or off, in agent(), for the running executable. False when the
// entry could not be written (the log says why).
bool setAutoStart(Log& log, bool on, const Places& places = Places::current());

// The program's entry in the desktop's application menu (where GNOME's overview and KDE's launcher
// find it): $XDG_DATA_HOME (or ~/.local/share) + "/applications/" + AppInfo::bundleId() + ".desktop".
std::filesystem::path menuEntry();
// menuEntry() for the user whose home folder is `home` (used when XDG_DATA_HOME is not set).
std::filesystem::path menuEntryFor(const std::filesystem::path& home);
// The sizes, in pixels, at which the application icon goes into the icon theme.
inline constexpr std::array<int, 4> menuIconSizes{48, 64, 128, 256};
// The icon file of `pixels` by `pixels` that the entry names: the user's hicolor theme, under
// "<N>x<N>/apps/" + AppInfo::bundleId() + ".png".
std::filesystem::path menuIconFor(const std::filesystem::path& home, int pixels);
// The entry's text for `executable`; empty when the path cannot be written in an entry. Its
// window class is AppInfo::bundleId(), which the windows must carry for the desktop to match
// them to the entry.
std::string menuEntryText(const std::filesystem::path& executable);
// The application icon as a PNG file of `pixels` by `pixels`; empty when it could not be drawn.
// The user interface draws it.
using IconDrawing = std::function<std::string(int pixels)>;

// The symbolic variant of the application icon, which a tray panel that prefers symbolic icons
// shows for the status item: the user's hicolor theme, "symbolic/apps/" + AppInfo::bundleId() +
// "-symbolic.svg".
std::filesystem::path symbolicIconFor(const std::filesystem::path& home);
// Writes symbolicIconFor() with `svg` (drawn by the user interface) when its content would
// change. Reports only through the log.
void ensureSymbolicIcon(Log& log, const std::string& svg, const Places& places = Places::current());

// The helper that refreshes the desktop's cache of entries; running it is best effort.
struct MenuTools {
    // A helper that has not ended by then is stopped: start-up does not wait on it for long.
    static constexpr std::chrono::milliseconds cacheTimeout{10000};

    std::filesystem::path updateDesktopDatabase{"/usr/bin/update-desktop-database"};
    std::chrono::milliseconds timeout = cacheTimeout;
};

// Writes the icons at every size of menuIconSizes and then menuEntry(), each only when its
// content would change, so that the desktop's menu starts the running executable; when something
// was written, lets the desktop refresh its cache of entries (a missing helper is no error).
// Called once the program runs from its place. Reports only through the log.
void ensureMenuEntry(Log& log, const IconDrawing& drawIcon, const Places& places = Places::current(),
                     const MenuTools& tools = {});

// Removes the program: after the question (with `ask`), its CA from where it was trusted
// (`removeTrust`, which may ask for an administrator's password and blocks meanwhile; whatever it
// does not remove, the rest goes on), the autostart entry, the menu entry with its icons, the data
// folder and the preferences, and moves the bundle to the Trash. The rest (with `ask` the final
// message, then `terminate`) runs on `main` once the Trash has answered. Returns at once when the
// user declines; nothing is removed then and `terminate` is not called. `alerts` must last until
// `terminate` has run.
void uninstall(bool ask, Log& log, Alerts& alerts, MainQueue& main, const std::function<void()>& removeTrust,
               std::function<void()> terminate, const Places& places = Places::current());

} // namespace mscan::Setup
