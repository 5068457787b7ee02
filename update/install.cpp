// Installation of a verified release: unpack into a private work folder, check the bundle, put it
// in place of the running one with the old one kept beside it, start it, and wait for it to say
// that it runs; roll back when it does not.

#include "base/process.h"
#include "base/semaphore.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "update/bad_versions.h"
#include "update/bundle_check.h"
#include "update/tree_copy.h"
#include "update/unpack.h"
#include "update/updater.h"
#include "update/work_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fileError(const std::string& what, int error) {
    throw UpdateError(error, what + ": " + std::generic_category().message(error));
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void move(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        fileError(from.string() + " не може да се премести в " + to.string(), errno);
    }
}

// Puts `staged` at `bundle` and the running version at `old`. Where the file system can swap two
// names in one step, the bundle path always holds a whole bundle, the old or the new one, even if
// the process ends halfway; elsewhere it is two moves, the first undone when the second fails.
void swapIn(const fs::path& bundle, const fs::path& staged, const fs::path& old) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        if (std::rename(staged.c_str(), old.c_str()) != 0) {
            const int error = errno;
            ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE);
            fileError(staged.string() + " не може да се премести в " + old.string(), error);
        }
        return;
    }
    if (errno != EINVAL && errno != ENOSYS)
        fileError(staged.string() + " не може да замени " + bundle.string(), errno);
    move(bundle, old);
    if (std::rename(staged.c_str(), bundle.c_str()) != 0) {
        const int error = errno;
        std::rename(old.c_str(), bundle.c_str());
        fileError(staged.string() + " не може да се премести в " + bundle.string(), error);
    }
}

// Puts the version at `old` back at `bundle` and removes the one that did not start. With a swap
// of the two names the bundle path again never lacks a whole bundle; elsewhere the new version is
// removed first and the old one moved back. Failures are ignored: nothing better is left to do.
void rollBack(const fs::path& bundle, const fs::path& old) {
    std::error_code ec;
    if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(old, ec);
        return;
    }
    fs::remove_all(bundle, ec);
    std::rename(old.c_str(), bundle.c_str());
}

} // namespace

std::string Updater::apply(const std::string& version, const std::string& archive, bool manual) {
    const fs::path bundle = places_.bundle;
    const std::string path = bundle.string();
    const fs::path old = path + ".old";
    const fs::path staged = path + ".new";

    const bool inApplications =
        !bundle.empty() &&
        (startsWith(path, "/Applications/") ||
         (!places_.home.empty() && startsWith(path, (places_.home / "Applications").string() + "/")));
    if (path.find("/AppTranslocation/") != std::string::npos || !inApplications) {
        return "Има нова версия " + version +
               ", но програмата не е в папка \"Applications\" и не може да се обнови сама. Преместете я там "
               "и я "
               "отворете отново.";
    }
    const fs::path folder = bundle.parent_path();
    if (::access(folder.c_str(), W_OK) != 0) {
        return "Има нова версия " + version + ", но няма права да се постави в " + folder.string() +
               ". Изтеглете я на ръка.";
    }

    {
        WorkFolder work(fs::temp_directory_path());
        const fs::path unpacked = unpackBundle(archive, work.path());
        checkBundleIdentity(unpacked, AppInfo::bundleId(), version);
        checkBundleCode(unpacked);

        std::error_code ec;
        fs::remove_all(staged, ec);
        fs::remove_all(old, ec);
        copyTree(unpacked, staged);
        try {
            swapIn(bundle, staged, old);
        } catch (...) {
            fs::remove_all(staged, ec);
            throw;
        }
    }
    log_.add("Обновяване от версия " + std::string(BuildInfo::version) + " на " + version + ".");

    // Observed before the new version can start, so that its notification cannot come too early.
    auto ready = std::make_shared<Semaphore>(0);
    auto token = host_.observe(AppInfo::bundleId() + ".ready", [ready] { ready->release(); });
    onMainAndWait(beforeRestart);
    const auto executable = bundleExecutable(bundle);
    if (!executable.empty()) process::startDetached(executable, {"/updated"});
    const bool started = ready->tryAcquireFor(readyWait(timings_.ready));
    host_.stopObserving(token);

    if (started) {
        main_.post(quitForUpdate);
        return {};
    }

    host_.endOtherInstances();
    rollBack(bundle, old);
    BadVersions::add(version);
    log_.add("Версия " + version + " не тръгна. Върната е версия " + std::string(BuildInfo::version) + ".");
    onMainAndWait(restore);
    if (!manual) return {};
    return "Новата версия " + version + " не тръгна на този компютър. Продължава да работи версия " +
           std::string(BuildInfo::version) + ".";
}

} // namespace mscan
