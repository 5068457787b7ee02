// What the windows ask of the controller: the diagnostics report, the removal of the program (with
// its CA) and the manual update check.
#include "app/app.h"
#include "app/bus_update_host.h"
#include "app/diag.h"
#include "core/app_info.h"
#include "scanner/ic_backend.h"
#include "server/server.h"
#include "setup/setup.h"
#include "tls/linux_trust_store.h"
#include "tls/local_cert.h"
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

namespace {

// The CA of the data folder out of the browsers' databases and the machine's store. The log says
// what stayed; it goes with the data folder right after, so the user is told nothing more.
void removeTrust(Log& log, Alerts& alerts) {
    auto ca = LocalCert::certificate(LocalCert::dir() / "ca.pem");
    if (!ca) return;
    // The administrator's prompt, when the machine's store holds our file, comes to the front.
    alerts.activate();
    auto removed = LinuxTrustStore().remove(ca.get());
    if (removed.status != 0) {
        log.add("Сертификатът не е премахнат навсякъде, код " + std::to_string(removed.status) + ": " +
                removed.text);
    }
}

} // namespace

void App::uninstall(bool ask) {
    Setup::uninstall(
        ask, log_, alerts_, mainQueue_, [this] { removeTrust(log_, alerts_); },
        [this] {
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
