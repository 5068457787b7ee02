#pragma once
// The application controller: owns the log, the HTTPS service, the scanner back-end and the
// platform pieces for the life of the process, runs the start-up sequence and every way the
// program ends. One instance, made by the entry and reached through App::shared().

#include "app/forced_exit.h"
#include "base/concurrent_pool.h"
#include "base/preferences.h"
#include "core/log.h"
#include "platform/notifications.h"
#include "platform/qt_main_queue.h"
#include "scanner/page_queue.h"
#include "tls/local_cert.h"
#include "ui/closure_target.h"
#include "ui/look_alerts.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace mscan {

class BusUpdateHost;
class ICBackend;
class MainWindow;
class OriginStore;
class ScanPanelDialog;
class Server;
class ShutdownWatch;
class StatusItem;
class Updater;

class App final : public QObject {
public:
    // The forced end after a stop signal, for a main thread that cannot run the orderly stop.
    static constexpr std::chrono::milliseconds forcedExitDelay{3000};
    // While the requests still running end, the main thread serves their calls to it in slices
    // of this long.
    static constexpr std::chrono::milliseconds drainSlice{10};

    // `arguments` are the command line after the program path.
    explicit App(std::vector<std::string> arguments);
    ~App() override;

    static App& shared();

    // Runs once, on the main thread, when the event loop has started.
    void applicationDidFinishLaunching();

    // The user's quit; with `ask` the user confirms first.
    void quit(bool ask);
    // The orderly stop after a stop signal: SIGTERM, SIGHUP or SIGINT (main thread).
    void stopFromSignal(int signal);
    // From the signal's thread: the process ends after forcedExitDelay unless the orderly stop
    // has ended by then.
    void armForcedExit();
    // The session or the computer is ending: the system asks the program to quit (main thread).
    void sessionEnds();
    // The new version runs: this one ends.
    void quitForUpdate();

    // Opens the diagnostics window with this program's report (main thread).
    void diagnostics();
    // Removes the program, after asking when `ask`; it then ends (main thread).
    void uninstall(bool ask);
    // The user opens the program again while it runs (a second start hands over to this one):
    // the main window comes up.
    void reopen();
    // A menu item that runs `action`, its title bold when asked; no key equivalent. Its target is
    // kept in menuTargets for the life of the controller.
    QAction* menuItem(const QString& title, bool bold, std::function<void()> action);
    // Creates the status item with the menu: a new one for `menu`, or one that shares `menu`.
    void buildStatusItem(QMenu* menu = nullptr);

    Log& log() { return log_; }
    Updater& updater();
    MainWindow* mainWindow() { return mainWindow_.get(); }
    StatusItem* item() { return item_.get(); }
    ICBackend& scanner();
    Server* server() { return server_.get(); }
    ConcurrentPool& pool() { return pool_; }
    MainQueue& mainQueue() { return mainQueue_; }
    Notifications& notifications() { return notifications_; }
    Preferences& preferences() { return preferences_; }
    std::chrono::system_clock::time_point started() const { return started_; }
    bool quitting() const { return quitting_; }
    // The pages the user allowed to use the scanners, and taking a permission back (main thread).
    std::vector<std::string> allowedOrigins() const;
    void forbidOrigin(const std::string& origin);

private:
    bool hasArgument(const std::string& argument) const;
    // The test build's stand-in for a new version that never gets as far as saying that it runs:
    // started with "/updated" while the preference "updateHoldReady" is true, it stops its start-up
    // before it would post ".ready". Other builds never hold.
    bool holdsReady() const;
    std::string startLine() const;
    // Sets aside what is found damaged among the files whose readers keep no log (own_files.cpp).
    void setAsideDamagedFiles();
    bool startService();
    // Before the certificate: the move into Applications and the agreement. False when the
    // program ends instead.
    bool prepareStart();
    // Once the service runs: start at login, the status item, the main window, the
    // notifications, the updater and, after the start-up has returned, the trust step.
    void startFeatures(const LocalCert::Loaded& loaded);
    // The test build's commands from the session bus, each opening its window.
    void observeTestCommands();
    // The service asks the user about pages it does not know (origin_access.cpp).
    void askAboutOrigins();
    // What the windows ask of the controller.
    void setWindowActions();
    // The updater's `restore`: the service again and a new status item with its port.
    void restoreAfterFailedUpdate();
    QString toolTip() const;
    // A scan's progress as the page takes its pages: the status item's tooltip, the main window's
    // status and the settings panel's count follow it (main thread).
    void scanProgressed(const PageQueue::Progress& progress);
    // "Сканира се: страница N" while a scan runs; empty otherwise.
    std::string scanningText() const;
    // Asks the event loop to end; the final clean-up follows (willTerminate).
    void terminate();
    void willTerminate();
    // Every request still running ends (none starts any more) while what it uses is still there.
    void drainRequests();

    // Declared in the order of their use by the others, and so destroyed in reverse: nothing
    // goes while something that may still reach it is left. The log goes last; the forced exit,
    // which logs, just before it.
    std::vector<std::string> arguments_;
    Log log_;
    ForcedExit forcedExit_;
    std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    bool quitting_ = false;
    bool cleanedUp_ = false;
    QtMainQueue mainQueue_;
    Preferences preferences_;
    Notifications notifications_;
    std::unique_ptr<ShutdownWatch> shutdownWatch_;
    ConcurrentPool pool_;
    std::shared_ptr<ICBackend> scanner_;
    // The back-end's settings panel, which it owns and keeps as long as it lives.
    ScanPanelDialog* panel_ = nullptr;
    PageQueue::Progress progress_; // main thread only
    std::shared_ptr<OriginStore> origins_;
    std::shared_ptr<Server> server_;
    LookAlerts alerts_;
    std::unique_ptr<BusUpdateHost> updateHost_;
    std::shared_ptr<Updater> updater_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::vector<std::unique_ptr<ClosureTarget>> menuTargets_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<StatusItem> item_;
    bool noTrayLogged_ = false;
};

} // namespace mscan
