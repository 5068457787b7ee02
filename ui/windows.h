#pragma once
// The secondary windows that open from the status menu and the main window: "За програмата",
// "Какво е новото" and "Данни за диагностика". Each exists at most once: asking for one that is
// open brings it to the front. Main thread only.

#include <QDateTime>
#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mscan::Windows {

inline constexpr const char* aboutTitle = "За програмата";
inline constexpr const char* newsTitle = "Какво е новото";
inline constexpr const char* diagnosticsTitle = "Данни за диагностика";

// What the windows ask of the application controller, which sets them at start-up (the user
// interface cannot reach the updater or the installation itself).
struct AppActions {
    // The manual update check, in the background; `done` gets the text for the user (empty when
    // there is nothing to tell) on the main thread. Unset: answers the empty text at once.
    std::function<void(std::function<void(std::string)> done)> checkForUpdate;
    // Removes the program (after asking). Unset: nothing.
    std::function<void()> uninstall;
    // Opens the diagnostics window with the application's report. Unset: nothing.
    std::function<void()> diagnostics;
    // Runs `task` on a worker that the controller waits for before it ends, so that a report
    // still being collected never outlives what it reads. Unset: Qt's global thread pool.
    std::function<void(std::function<void()> task)> inBackground;
};
void setActions(AppActions actions);
const AppActions& actions();

void about();
void news();
// Opens the diagnostics window; `collect` returns the report and runs on a background worker.
void diagnostics(std::function<std::string()> collect);

// The ranges (start, length, in UTF-16 code units) of the news text's headings: the non-empty
// lines that begin with a number.
std::vector<std::pair<int, int>> headingRanges(const QString& news);
// The file name suggested for a report saved at `now` (local time).
QString diagnosticsFileName(const QDateTime& now);

} // namespace mscan::Windows
