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

#include <QObject>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace mscan {

class ICBackend;
class Server;
class ShutdownWatch;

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

    Log& log() { return log_; }
    ICBackend& scanner();
    Server* server() { return server_.get(); }
    ConcurrentPool& pool() { return pool_; }
    MainQueue& mainQueue() { return mainQueue_; }
    Notifications& notifications() { return notifications_; }
    Preferences& preferences() { return preferences_; }
    std::chrono::system_clock::time_point started() const { return started_; }
    bool quitting() const { return quitting_; }

private:
    bool hasArgument(const std::string& argument) const;
    std::string startLine() const;
    bool startService();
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
    std::shared_ptr<Server> server_;
};

} // namespace mscan
