#pragma once
// Installation management: the offer to move the program into an Applications folder, its start
// with the user's graphical session, and its removal. All of it runs on the main thread; the
// questions and messages go through `Alerts`.

#include "base/main_queue.h"
#include "setup/places.h"
#include "tls/alerts.h"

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
// The entry's text for `executable`; empty when the path cannot be written in an entry (not
// UTF-8, or control characters other than line ends and tabs).
std::string agentText(const std::filesystem::path& executable);
// Writes agent() so that the session starts the running executable with "/tray" at login; only
// when its content would change. Reports only through the log.
void ensureAutoStart(Log& log, const Places& places = Places::current());

// Removes the program: after the question (with `ask`), the autostart entry, the data folder and
// the preferences, and moves the bundle to the Trash. The rest (with `ask` the final message,
// then `terminate`) runs on `main` once the Trash has answered. Returns at once when the user
// declines; nothing is removed then and `terminate` is not called. `alerts` must last until
// `terminate` has run.
void uninstall(bool ask, Log& log, Alerts& alerts, MainQueue& main, std::function<void()> terminate,
               const Places& places = Places::current());

} // namespace mscan::Setup
