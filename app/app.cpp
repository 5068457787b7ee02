#include "app/app.h"

#include "app/bus_update_host.h"
#include "app/diag.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "platform/shutdown_watch.h"
#include "scanner/ic_backend.h"
#include "scanner/sane/sane_browser.h"
#include "server/server.h"
#include "tls/local_cert.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/scan_panel_dialog.h"
#include "ui/status_item.h"
#include "update/updater.h"

#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QSessionManager>
#include <QWidget>
#include <cassert>
#include <csignal>
#include <cstdlib>

namespace mscan {

namespace {

App* instance = nullptr;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

App::App(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), log_(AppInfo::logDir()), preferences_(AppInfo::preferencesFile()),
      notifications_(AppInfo::bundleId()) {
    assert(!instance);
    instance = this;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { willTerminate(); });
    // The session manager (XSMP) asks to save at the end of the session, before it ends the
    // program; logind says so before the computer shuts down.
    if (auto* gui = qobject_cast<QGuiApplication*>(qApp)) {
        QObject::connect(gui, &QGuiApplication::commitDataRequest, this,
                         [this](QSessionManager&) { sessionEnds(); });
    }
    shutdownWatch_ = std::make_unique<ShutdownWatch>([this] { sessionEnds(); });
}

App::~App() {
    // An end without the event loop's (a test's App, an early return) still ends in order.
    drainRequests();
    server_.reset();
    scanner_.reset();
    instance = nullptr;
}

App& App::shared() {
    assert(instance);
    return *instance;
}

bool App::hasArgument(const std::string& argument) const {
    return std::find(arguments_.begin(), arguments_.end(), argument) != arguments_.end();
}

ICBackend& App::scanner() {
    if (!scanner_) {
        // The scanner waits while the raw pages waiting for the encoder fill their budget.
        auto budget = std::make_shared<ByteBudget>(ICBackend::encodeLimit);
        SaneSettings settings;
        settings.encodeBudget = budget;
        auto panel = std::make_unique<ScanPanelDialog>();
        panel_ = panel.get();
        scanner_ = std::make_shared<ICBackend>(log_, mainQueue_,
                                               std::make_unique<SaneBrowser>(mainQueue_, settings, &log_),
                                               preferences_, std::move(panel), ICBackendTimings{}, budget);
        // Reported on the main queue, which ends with the controller.
        scanner_->onProgress([this](const PageQueue::Progress& progress) { scanProgressed(progress); });
    }
    return *scanner_;
}

std::string App::startLine() const {
    std::string line = "Старт: " + AppInfo::name() + " " + std::string(BuildInfo::version) + ", " +
                       Diag::arch() + ", " + AppInfo::bundlePath().string();
    if (!arguments_.empty()) line += ", " + text::join(arguments_, " ");
    return line;
}

void App::applicationDidFinishLaunching() {
    log_.add(startLine());
    setAsideDamagedFiles();
    if (!prepareStart()) return;

    LocalCert::Loaded loaded;
    try {
        loaded = LocalCert::ensure(log_);
    } catch (const LocalCertError& error) {
        log_.error("сертификат", error);
        Look::alert(q(AppInfo::name() +
                      " не може да започне работа: сертификатът за връзка с браузъра не се зарежда (" +
                      error.description() + ")."),
                    q("Изпратете данните от дневника на " + std::string(AppInfo::supportAddress) + ": " +
                      log_.file().string()),
                    {QStringLiteral("OK")}, true);
        quitting_ = true;
        terminate();
        return;
    }

    scanner();
    server_ = std::make_shared<Server>(TlsIdentity{loaded.secIdentity.key, loaded.secIdentity.chain}, log_,
                                       scanner_, pool_, &preferences_);
    askAboutOrigins();
    if (!server_->start()) {
        std::vector<std::string> ports;
        for (auto port : Server::ports)
            ports.push_back(std::to_string(port));
        log_.add("Cannot bind to localhost, ports " + text::join(ports, ",") + ".");
        Look::alert(
            q(AppInfo::name() + " не може да започне работа: портовете " + text::join(ports, ", ") +
              " са заети от други програми."),
            q("Рестартирайте компютъра и пуснете " + AppInfo::name() + " отново от папка Applications."),
            {QStringLiteral("OK")}, true);
        quitting_ = true;
        terminate();
        return;
    }

    if (hasArgument("/updated")) {
        log_.add("Обновена до версия " + std::string(BuildInfo::version) + ".");
        if (holdsReady()) {
            // The rest of the start-up would bring the updater too, which would find the release
            // that brought this version once more.
            log_.add("Проба: новата версия спира, преди да съобщи, че работи (updateHoldReady).");
            return;
        }
        notifications_.post(AppInfo::bundleId() + ".ready");
    }
    startFeatures(loaded);
}

bool App::holdsReady() const {
    return BuildInfo::isTest && preferences_.boolean("updateHoldReady").value_or(false);
}

void App::quit(bool ask) {
    if (ask) {
        int answer =
            Look::alert(q("Да се спре ли " + AppInfo::name() + "?"),
                        QStringLiteral("Докато е спряна, сканирането от страницата на MERIVANTIS няма да "
                                       "работи. Пуска се отново от папка Applications."),
                        {QStringLiteral("Спри"), QStringLiteral("Отказ")}, false);
        if (answer != 0) return;
    }
    quitting_ = true;
    log_.add("Изход от менюто.");
    terminate();
}

void App::stopFromSignal(int signal) {
    // A modal window holds the main thread: the orderly stop waits for it, and the forced end
    // comes first when it stays open.
    if (QApplication::activeModalWidget()) {
        mainQueue_.postAfter(std::chrono::milliseconds(50), [this, signal] { stopFromSignal(signal); });
        return;
    }
    if (quitting_) return;
    quitting_ = true;
    const char* name = signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM";
    log_.add(std::string("Изход - сигнал за спиране (") + name + ").");
    terminate();
}

void App::armForcedExit() {
    forcedExit_.arm(forcedExitDelay, [this] {
        log_.add("Изход без изчакване - програмата не отговори на спирането (отворен прозорец).");
        std::_Exit(0);
    });
}

void App::sessionEnds() {
    if (quitting_) return;
    quitting_ = true;
    log_.add("Изход - заявка от системата (изключване или излизане от профила).");
    terminate();
}

void App::quitForUpdate() {
    quitting_ = true;
    log_.add("Изход - новата версия тръгна.");
    terminate();
}

void App::terminate() {
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void App::willTerminate() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    if (!quitting_) {
        // Nothing in this program asked for the end: the session (a logout, a shutdown) did.
        quitting_ = true;
        log_.add("Изход - заявка от системата (изключване или излизане от профила).");
    }
    if (item_) item_->hide();
    if (server_) server_->stop();
    scanner().stop();
    drainRequests();
    if (server_) server_->closeConnections();
    log_.add("Край.");
}

void App::drainRequests() {
    pool_.stop();
    // A request may wait for the main thread (the back-end lives there): it is served meanwhile.
    while (!pool_.waitStopped(drainSlice))
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(drainSlice.count()));
}

} // namespace mscan
