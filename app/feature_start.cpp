// The start-up of the agent's features around the service: before the certificate, the move into
// Applications and the agreement; once the service runs, start at login, the status item, the
// main window, the notifications, the updater and the trust step. Main thread.
#include "app/app.h"
#include "app/diag.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "scanner/ic_backend.h"
#include "server/server.h"
#include "setup/setup.h"
#include "tls/ca_trust.h"
#include "tls/linux_trust_store.h"
#include "ui/app_icon.h"
#include "ui/license_record.h"
#include "ui/license_window.h"
#include "ui/main_window.h"
#include "ui/status_item.h"
#include "ui/windows.h"
#include "update/updater.h"

#include <QPointer>
#include <cassert>
#include <utility>

namespace mscan {

bool App::prepareStart() {
    if (!hasArgument("/updated")) {
        if (Setup::offerMoveToApplications(log_, alerts_)) {
            // The copy in Applications has been started and takes over.
            quitting_ = true;
            log_.add("Изход - програмата е преместена.");
            terminate();
            return false;
        }
    }
    // The program runs from its place now: the desktop's menu starts this executable.
    Setup::ensureMenuEntry(log_, AppIcon::png);

    const int accepted = LicenseRecord::accepted();
    if (accepted < AppInfo::licenseVersion) {
        // The previous version waits for this one only so long; the agreement may take the user
        // longer.
        if (hasArgument("/updated") && !holdsReady()) notifications_.post(AppInfo::bundleId() + ".ready");
        if (!LicenseWindow::run(accepted == 0)) {
            quitting_ = true;
            log_.add("Споразумението не е прието - изход.");
            terminate();
            return false;
        }
        LicenseRecord::accept();
        log_.add("Прието споразумение, версия " + std::to_string(AppInfo::licenseVersion) + ".");
    }
    return true;
}

void App::startFeatures(const LocalCert::Loaded& loaded) {
    assert(mainQueue_.isCurrent());
    Setup::ensureAutoStart(log_);
    setWindowActions();

    buildStatusItem();
    Diag::setPort(server_->port());

    QPointer<App> self(this);
    mainWindow_ = std::make_unique<MainWindow>(log_, preferences_);
    mainWindow_->statusText = [self] {
        if (self && !self->scanningText().empty())
            return std::pair<std::string, bool>(self->scanningText(), false);
        // The port the service holds now: after a failed update it may have started on another.
        const std::string port = self && self->server_ ? std::to_string(self->server_->port()) : "0";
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
    mainWindow_->startsAtLogin = [] { return Setup::autoStartEnabled(); };
    mainWindow_->setStartsAtLogin = [self](bool on) { return self && Setup::setAutoStart(self->log_, on); };
    mainWindow_->allowedOrigins = [self] {
        return self ? self->allowedOrigins() : std::vector<std::string>();
    };
    mainWindow_->forbidOrigin = [self](const std::string& origin) {
        if (self) self->forbidOrigin(origin);
    };

    // A second start posts this and ends.
    notifications_.observe(AppInfo::bundleId() + ".show", [self] {
        if (self) self->reopen();
    });
    if (BuildInfo::isTest) observeTestCommands();

    if (!hasArgument("/tray") && !hasArgument("/updated")) mainWindow_->open();

    Updater& updater = this->updater();
    // The service and the item give way to the new version, and come back when it does not
    // start.
    updater.beforeRestart = [self] {
        if (!self) return;
        if (self->server_) self->server_->stop();
        if (self->item_) self->item_->hide();
    };
    updater.restore = [self] {
        if (self) self->restoreAfterFailedUpdate();
    };
    // Read on the check's worker thread, which the end of the program waits for; the back-end is
    // held only as long as the call.
    updater.busy = [scanner = std::weak_ptr<ICBackend>(scanner_)] {
        auto backend = scanner.lock();
        return backend && backend->busy();
    };
    updater.start();

    if (BuildInfo::isTest) {
        notifications_.observe(AppInfo::bundleId() + ".test.update", [self] {
            if (!self) return;
            self->updater().checkInBackground(true, [self](std::string answer) {
                if (!self) return;
                self->log_.add("Проверка за нова версия (проба): " + (answer.empty() ? "-" : answer));
            });
        });
        if (preferences_.boolean("skipTrust").value_or(false)) return;
    }

    // After the start-up has returned, with the icon already in the panel: the trust step may keep
    // its alerts open for as long as the user takes.
    mainQueue_.post([self, identity = loaded.identity, ca = loaded.ca] {
        if (!self || self->quitting_) return;
        LinuxTrustStore store;
        CaTrust::ensure(store, self->alerts_, identity, ca.get(), self->log_);
    });
}

void App::observeTestCommands() {
    QPointer<App> self(this);
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"about", [] { Windows::about(); }},
        {"news", [] { Windows::news(); }},
        {"license", [] { LicenseWindow::show(); }},
        {"diag",
         [self] {
             if (self) self->diagnostics();
         }},
        {"main",
         [self] {
             if (self) self->reopen();
         }},
        {"uninstall",
         [self] {
             if (self) self->uninstall(false);
         }},
    };
    for (const auto& [command, action] : commands)
        notifications_.observe(AppInfo::bundleId() + ".test." + command, action);
}

void App::restoreAfterFailedUpdate() {
    if (server_ && server_->start()) {
        Diag::setPort(server_->port());
    } else {
        log_.add("Сървърът не тръгна отново след неуспешното обновяване.");
    }
    // The new item shows the port the service holds now, with the menu of the one before.
    buildStatusItem(item_ ? item_->menu() : nullptr);
}

} // namespace mscan
