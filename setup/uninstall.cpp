// Removing the program: its CA from the browsers and the machine's store, its autostart entry, its menu
// entry and icons, its data, its preferences, and its bundle to the Trash; then the end of the
// program. Main thread.

#include "base/preferences.h"
#include "core/app_info.h"
#include "core/log.h"
#include "platform/trash.h"
#include "setup/setup.h"

#include <system_error>

namespace mscan::Setup {

void uninstall(bool ask, Log& log, Alerts& alerts, MainQueue& main, const std::function<void()>& removeTrust,
               std::function<void()> terminate, const Places& places) {
    if (ask) {
        int answer = alerts.alert("Да се премахне ли " + AppInfo::name() + " от компютъра?",
                                  "Без нея сканирането от страницата на MERIVANTIS няма да работи.",
                                  {"Премахни", "Отказ"}, false);
        if (answer != 0) return;
    }
    log.add("Премахване на програмата.");
    // First, while the CA it names is still in the data folder.
    if (removeTrust) removeTrust();

    // From here on there is no way back; what is already gone or cannot go is passed over.
    std::error_code ignored;
    std::filesystem::remove(agentFor(places.home), ignored);
    std::filesystem::remove(menuEntryFor(places.home), ignored);
    for (int pixels : menuIconSizes)
        std::filesystem::remove(menuIconFor(places.home, pixels), ignored);
    std::filesystem::remove(symbolicIconFor(places.home), ignored);
    // The event log lies in the data folder and goes with it; the log's later lines find no
    // folder and are dropped.
    std::filesystem::remove_all(AppInfo::dataDir(), ignored);
    Preferences(AppInfo::preferencesFile()).removeAll();

    std::string failed =
        places.bundle.empty() ? "пакетът на програмата не е намерен" : Trash::moveToTrash(places.bundle);
    const std::string bundleName = places.bundle.filename().string();
    // The session's autostart has no job that outlives the program: once it ends, nothing
    // starts it again.
    main.post([ask, failed = std::move(failed), bundleName, &alerts, terminate = std::move(terminate)] {
        if (ask) {
            if (!failed.empty()) {
                alerts.alert("Програмата е спряна, но пакетът не можа да се премести в кошчето. Изтрийте \"" +
                                 bundleName + "\" от папка Applications.",
                             "", {"OK"}, false);
            } else {
                alerts.alert(AppInfo::name() + " е премахната.", "", {"OK"}, false);
            }
        }
        terminate();
    });
}

} // namespace mscan::Setup
