/*
 * Holds the one process-wide set of actions that the windows call. Storing a set fills its unset
 * members with defaults, so code that gets it through actions() can call them untested.
 */
#include "ui/main_thread.h"
#include "ui/windows.h"

#include <QThreadPool>

namespace mscan::Windows {

namespace {

AppActions& current() {
    // Never destroyed: a window's button may still run at the very end.
    static auto* set = new AppActions;
    return *set;
}

} // namespace

void setActions(AppActions actions) {
    assert(ui::onMainThread());
    if (!actions.checkForUpdate) {
        actions.checkForUpdate = [](std::function<void(std::string)> done) { done({}); };
    }
    if (!actions.uninstall) actions.uninstall = [] {};
    if (!actions.diagnostics) actions.diagnostics = [] {};
    if (!actions.inBackground) {
        actions.inBackground = [](std::function<void()> task) { QThreadPool::globalInstance()->start(task); };
    }
    current() = std::move(actions);
}

const AppActions& actions() {
    AppActions& set = current();
    // Empty only before the first setActions(), which then runs here and needs the main thread.
    if (!set.checkForUpdate) setActions({});
    return set;
}

} // namespace mscan::Windows
