// What the windows ask of the controller: the diagnostics report, the removal of the program and
// the manual update check.
#include "app/app.h"
#include "app/bus_update_host.h"
#include "app/diag.h"
#include "core/app_info.h"
#include "scanner/ic_backend.h"
#include "server/server.h"
#include "setup/setup.h"
#include "ui/main_window.h"
#include "ui/status_item.h"
#include "ui/windows.h"
#include "update/updater.h"

#include <QPointer>

namespace mscan {

void App::diagnostics() {
    // The report is collected on the controller's pool, which the end of the program waits for,
    // so the controller is there while it runs.
    Windows::diagnostics([this] { return Diag::collect(&log_, started_); });
}

void App::uninstall(bool ask) {
    Setup::uninstall(ask, log_, alerts_, mainQueue_, [this] {
        quitting_ = true;
        terminate();
    });
}

Updater& App::updater() {
    if (!updater_) {
        updateHost_ = std::make_unique<BusUpdateHost>(notifications_, AppInfo::bundleId());
        updater_ = std::make_shared<Updater>(log_, mainQueue_, pool_, *updateHost_);
        // The other hooks come with the start-up, before the updater's timer starts.
        QPointer<App> self(this);
        updater_->quitForUpdate = [self] {
            if (self) self->quitForUpdate();
        };
    }
    return *updater_;
}

void App::setWindowActions() {
    Windows::AppActions actions;
    QPointer<App> self(this);
    actions.checkForUpdate = [self](std::function<void(std::string)> done) {
        if (!self) return done({});
        self->updater().checkInBackground(true, std::move(done));
    };
    actions.uninstall = [self] {
        if (self) self->uninstall(true);
    };
    actions.diagnostics = [self] {
        if (self) self->diagnostics();
    };
    actions.inBackground = [self](std::function<void()> task) {
        if (self) self->pool_.post(std::move(task));
    };
    Windows::setActions(std::move(actions));
}

} // namespace mscan
