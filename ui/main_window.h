#pragma once
// The application's own window: whether the HTTPS service runs, whether the program starts with
// the computer, which scanner the web page may see, what the last scan did, and the way to the
// diagnostics, the About window and quitting.
// Built on the first open() and kept (closing only hides it); while it is open its texts refresh
// every two seconds. Main thread only.

#include "ui/closure_target.h"
#include "ui/esc_window.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QTimer;

namespace mscan {

class AllowedOriginsView;
class Log;
class Preferences;

struct MainWindowTimings {
    std::chrono::milliseconds refresh{2000}; // between two refreshes of the texts while open
};

class MainWindow final : public QObject {
public:
    // The scanner choice is kept in `preferences`; the user's choice is logged to `log`.
    MainWindow(Log& log, Preferences& preferences, MainWindowTimings timings = {});
    ~MainWindow() override;

    // Builds the window if needed, fills the scanner list, refreshes the texts, (re)starts the
    // refresh and brings the window to the front.
    void open();

    // The data sources, set by the controller; they run on the main thread and must not block.
    // The service's state as text, and whether it is a fault.
    std::function<std::pair<std::string, bool>()> statusText = [] { return std::pair<std::string, bool>{}; };
    // The report of the last scan; empty when there was none.
    std::function<std::string()> lastScan = [] { return std::string(); };
    // What "Изход" does.
    std::function<void()> onQuit = [] {};
    // The names of the scanners found, as the menu lists them.
    std::function<std::vector<std::string>()> scannerNames = [] { return std::vector<std::string>(); };
    // Whether the program starts with the computer, and switching it (false when it could not be
    // switched); the check box shows what is in force after each switch.
    std::function<bool()> startsAtLogin = [] { return false; };
    std::function<bool(bool on)> setStartsAtLogin = [](bool) { return false; };
    // The web pages allowed to use the scanners, and taking one's permission back.
    std::function<std::vector<std::string>()> allowedOrigins = [] { return std::vector<std::string>(); };
    std::function<void(const std::string& origin)> forbidOrigin = [](const std::string&) {};

    // Shows the service's state afresh, without waiting for the next refresh (a scan began, a
    // page went out, a scan ended). Does nothing before the window is built.
    void refreshStatus();
    // Shows the allowed pages afresh (one was allowed or forbidden). Nothing before it is built.
    void refreshOrigins();

    // The window once built, else nullptr.
    EscWindow* window() const { return w.get(); }
    // Whether the refresh runs (from open() until the window closes).
    bool refreshing() const { return timer != nullptr; }

private:
    void build();
    void fillScanners();
    void refresh();
    void scannerChosen();
    void startsAtLoginClicked(bool on);
    void stopTimer();

    Log& log_;
    Preferences& preferences_;
    const MainWindowTimings timings_;

    std::unique_ptr<EscWindow> w;
    QLabel* status = nullptr;
    QCheckBox* atLogin = nullptr;
    QLabel* last = nullptr;
    std::unique_ptr<QTimer> timer;
    QComboBox* scanner = nullptr;
    AllowedOriginsView* origins = nullptr;
    std::unique_ptr<ClosureTarget> scannerTarget;
};

} // namespace mscan
