// The offer to move the program into an Applications folder, where it starts with the session
// and can update itself. Runs once per start, before the agreement; main thread.

#include "base/process.h"
#include "core/app_info.h"
#include "core/log.h"
#include "platform/trash.h"
#include "setup/bundle_copy.h"
#include "setup/download_marks.h"
#include "setup/setup.h"

#include <system_error>
#include <unistd.h>

namespace mscan::Setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view logContext = "преместване в Applications";
const std::string movedArgument = "/moved";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool writable(const fs::path& folder) {
    return ::access(folder.c_str(), W_OK) == 0;
}

// Whether `path` is the very folder `bundle`, also when they are reached by different names (a
// home folder behind a symbolic link, say).
bool sameItem(const fs::path& path, const fs::path& bundle) {
    std::error_code ec;
    return fs::equivalent(path, bundle, ec) && !ec;
}

// Creates the destination folder, clears the way and moves or copies the bundle; the empty text
// when it is in place, otherwise why not.
std::string placeBundle(Log& log, const fs::path& bundle, const fs::path& folder,
                        const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return folder.string() + ": " + ec.message();

    if (fs::exists(fs::symlink_status(destination, ec))) {
        auto failed = Trash::moveToTrash(destination);
        if (!failed.empty()) return destination.string() + ": " + failed;
        log.add("Заварен пакет в " + destination.string() + " - в кошчето.");
    }

    // A bundle whose folder we may not change (a read-only disk, another user's folder) stays
    // where it is, and a copy goes to Applications.
    return writable(bundle.parent_path()) ? BundleCopy::move(bundle, destination)
                                          : BundleCopy::copy(bundle, destination);
}

// Starts the moved copy's executable in a session of its own; false when it did not start.
bool startMovedCopy(const Places& places, const fs::path& destination) {
    const fs::path inside = places.executable.lexically_relative(places.bundle);
    if (inside.empty() || *inside.begin() == "..") return false;
    return process::startDetached(destination / inside, {movedArgument});
}

} // namespace

bool offerMoveToApplications(Log& log, Alerts& alerts, const Places& places) {
    // Without a bundle (a bare executable in a build folder) there is nothing to move.
    if (places.bundle.empty()) return false;
    const std::string path = places.bundle.string();
    const fs::path userApplications = places.home / "Applications";
    if (startsWith(path, places.applications.string() + "/") ||
        startsWith(path, userApplications.string() + "/"))
        return false;

    // There is no translocation on this system: a path that looks like such a copy has no real
    // location that could be found.
    if (path.find("/AppTranslocation/") != std::string::npos) {
        log.add("Програмата не е в Applications, а истинското ѝ място не се откри: " + path + ".");
        alerts.alert(AppInfo::name() +
                         " трябва да е в папка Applications, за да тръгва сама с компютъра и да се обновява.",
                     "Затворете я, преместете я в Applications с файловия мениджър и я отворете оттам.",
                     {"OK"}, false);
        return false;
    }
    const fs::path& bundle = places.bundle;
    const fs::path name = bundle.filename();
    // Already in place under another name for the same folder: moving it would send it to the Trash.
    if (sameItem(places.applications / name, bundle) || sameItem(userApplications / name, bundle))
        return false;

    log.add("Програмата не е в Applications: " + path + ".");
    int answer =
        alerts.alert("Да се премести ли " + AppInfo::name() + " в папка Applications?",
                     "Там тя се обновява сама. Оттук сканирането работи, но програмата няма да се обновява.",
                     {"Премести", "Не сега"}, false);
    if (answer != 0) {
        log.add("Преместването в Applications - отказано.");
        return false;
    }

    const fs::path folder = writable(places.applications) ? places.applications : userApplications;
    const fs::path destination = folder / name;
    auto failed = placeBundle(log, bundle, folder, destination);
    if (!failed.empty()) {
        log.error(logContext, failed);
        alerts.alert("Програмата не можа да се премести в папка Applications: " + failed,
                     "Затворете я, преместете я в Applications с файловия мениджър и я отворете оттам.",
                     {"OK"}, true);
        return false;
    }
    log.add("Преместена в " + destination.string() + ".");

    DownloadMarks::clear(destination);

    if (!startMovedCopy(places, destination)) {
        log.add("Новото място не можа да се отвори.");
        alerts.alert(AppInfo::name() + " е преместена в папка Applications, но не можа да се отвори оттам.",
                     "Отворете я от папка Applications.", {"OK"}, false);
    }
    return true;
}

} // namespace mscan::Setup
