// The process entry: one instance per user, the stop signals as events, then the event loop.
#include "app/app.h"
#include "app/signal_watch.h"
#include "app/uncaught.h"
#include "core/app_info.h"
#include "platform/instances.h"
#include "ui/app_icon.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Every connection, helper and file costs a descriptor; the usual soft limit of 1024 would let a
// crowd of stalled peers use them up, so it is raised as far as the system allows.
void raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// A release carries its own Qt, whose plugins are the only ones it can load: a plugin folder of
// the system's Qt named in the environment would offer it plugins of another version.
void keepQtPluginsInTheBundle() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error ||
        !std::filesystem::is_directory(self.parent_path().parent_path() / "Frameworks" / "plugins", error))
        return;
    unsetenv("QT_PLUGIN_PATH");
    unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that only the watch ever receives the signal.
    mscan::SignalWatch::block();
    raiseDescriptorLimit();
    keepQtPluginsInTheBundle();

    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto has = [&](const char* a) {
        return std::find(arguments.begin(), arguments.end(), a) != arguments.end();
    };
    pid_t me = getpid();

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationDisplayName(QString::fromStdString(mscan::AppInfo::name()));
    // Before the first window: the icon, and the window class by which the desktop puts the
    // windows under the program's menu entry.
    mscan::AppIcon::setOnWindows();
    // Qt's own texts (the save panel, standard buttons) in Bulgarian, like everything else.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Bulgarian), "qtbase", "_",
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qtTexts);
    }

    // Every start queues for the instance name (the updater's roll-back looks for the new one);
    // a plain start hands over to an instance that was there first.
    mscan::Instances instances(mscan::AppInfo::bundleId());
    instances.join();
    if (!has("/updated") && !has("/moved")) {
        if (auto other = instances.ahead(); other && other->pid != me) {
            mscan::Notifications(mscan::AppInfo::bundleId()).post(mscan::AppInfo::bundleId() + ".show");
            return 0;
        }
    }

    mscan::App app(arguments);
    mscan::logUncaughtExceptionsTo(&app.log());

    mscan::SignalWatch stop([&app](int signal) {
        app.mainQueue().post([&app, signal] { app.stopFromSignal(signal); });
        app.armForcedExit();
    });

    QTimer::singleShot(0, &app, [&app] { app.applicationDidFinishLaunching(); });
    int status = QApplication::exec();
    mscan::logUncaughtExceptionsTo(nullptr);
    return status;
}
