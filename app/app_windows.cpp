// What the windows ask of the controller: the diagnostics report, the removal of the program and
// the manual update check; and the start of the windows, the status item and the hand-over from
// a second start.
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

void App::uninstall() {
    Setup::uninstall(true, log_, alerts_, mainQueue_, [this] {
        quitting_ = true;
        terminate();
    });
}

Updater& App::updater() {
    if (!updater_) {
        updateHost_ = std::make_unique<BusUpdateHost>(notifications_, AppInfo::bundleId());
        updater_ = std::make_shared<Updater>(log_, mainQueue_, pool_, *updateHost_);
        QPointer<App> self(this);
        // The hooks of an update: the service and the item give way to the new version, and
        // come back when it does not start.
        updater_->busy = [this] { return scanner_ && scanner_->busy(); };
        updater_->beforeRestart = [self] {
            if (!self) return;
            if (self->server_) self->server_->stop();
            if (self->item_) self->item_->hide();
        };
        updater_->restore = [self] {
            if (!self) return;
            if (self->server_ && self->server_->start()) {
                Diag::setPort(self->server_->port());
            } else {
                self->log_.add("Сървърът не тръгна отново след неуспешното обновяване.");
            }
            self->buildStatusItem(self->item_ ? self->item_->menu() : nullptr);
        };
        updater_->quitForUpdate = [self] {
            if (self) self->quitForUpdate();
        };
    }
    return *updater_;
}

void App::startWindows() {
    Windows::AppActions actions;
    QPointer<App> self(this);
    actions.checkForUpdate = [self](std::function<void(std::string)> done) {
        if (!self) return done({});
        self->updater().checkInBackground(true, std::move(done));
    };
    actions.uninstall = [self] {
        if (self) self->uninstall();
    };
    actions.diagnostics = [self] {
        if (self) self->diagnostics();
    };
    actions.inBackground = [self](std::function<void()> task) {
        if (self) self->pool_.post(std::move(task));
    };
    Windows::setActions(std::move(actions));

    buildStatusItem();

    mainWindow_ = std::make_unique<MainWindow>(log_, preferences_);
    const std::string port = std::to_string(server_->port());
    mainWindow_->statusText = [port] {
        return std::pair<std::string, bool>(
            "Работи. Страницата за сканиране в MERIVANTIS я намира сама (порт " + port + ").", false);
    };
    mainWindow_->lastScan = [self] { return self ? self->scanner().lastScanText() : std::string(); };
    mainWindow_->onQuit = [self] {
        if (self) self->quit(true);
    };
    mainWindow_->scannerNames = [self] {
        return self ? self->scanner().namesForMenu() : std::vector<std::string>();
    };

    // A second start posts this and ends.
    notifications_.observe(AppInfo::bundleId() + ".show", [self] {
        if (self) self->reopen();
    });
    if (!hasArgument("/tray") && !hasArgument("/updated")) mainWindow_->open();
}

} // namespace mscan
