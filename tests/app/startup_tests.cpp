// The start-up sequence and the user's quit inside this process, with its alerts answered the
// way a user would answer them.
#include "app/app.h"
#include "app/uncaught.h"
#include "base/unique_fd.h"
#include "core/app_info.h"
#include "platform/notifications.h"
#include "server/server.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/unloadable_certificate.h"
#include "tests/setup/autostart_read_back.h"
#include "tests/ui/modal_driver.h"
#include "ui/esc_window.h"
#include "ui/license_record.h"
#include "ui/main_window.h"
#include "ui/status_item.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace mscan::testing {
namespace {

struct Shown {
    std::string message;
    std::string info;
    bool warning = false;
};

// Answers every alert with the next button title of `answers` and records what it said.
class Alerts {
public:
    explicit Alerts(std::deque<QString> answers)
        : answers_(std::move(answers)), driver_([this](QDialog* dialog) { answer(dialog); }) {}
    const std::vector<Shown>& shown() const { return shown_; }

private:
    void answer(QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (!box) return;
        shown_.push_back({box->text().toStdString(), box->informativeText().toStdString(),
                          box->icon() == QMessageBox::Warning});
        QString title = answers_.empty() ? QStringLiteral("OK") : answers_.front();
        if (!answers_.empty()) answers_.pop_front();
        for (auto* button : box->buttons()) {
            if (button->text() == title) {
                static_cast<QPushButton*>(button)->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << title.toStdString();
        box->reject();
    }

    std::deque<QString> answers_;
    std::vector<Shown> shown_;
    ModalDriver driver_;
};

// Whether `wanted` appear in `messages` in this order, the last of them at the very end (other
// work, such as the scanner discovery, may log in between).
bool endsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
    auto at = messages.begin();
    for (const auto& w : wanted) {
        at = std::find(at, messages.end(), w);
        if (at == messages.end()) return false;
        ++at;
    }
    return at == messages.end();
}

std::vector<UniqueFd> occupyPorts() {
    std::vector<UniqueFd> sockets;
    for (auto port : Server::ports) {
        UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1; // earlier tests' connections may still be closing on these ports
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
        EXPECT_EQ(listen(fd.get(), 16), 0);
        sockets.push_back(std::move(fd));
    }
    return sockets;
}

// Runs the start-up sequence and then the event loop until the application ends (or, for a test
// that goes wrong, a minute has passed).
void runApp(App& app, std::function<void()> afterStart = {}) {
    QTimer::singleShot(0, &app, [&app, afterStart] {
        app.applicationDidFinishLaunching();
        if (afterStart && !app.quitting()) afterStart();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the application did not end";
        QCoreApplication::quit();
    });
    watchdog.start(60000);
    QApplication::exec();
}

TEST(StartUp, AllPortsTakenEndsWithTheAlert) {
    AgentHome home;
    auto taken = occupyPorts();
    Alerts alerts({});
    {
        App app({});
        runApp(app);
    }
    ASSERT_EQ(alerts.shown().size(), 1u);
    const auto& alert = alerts.shown()[0];
    EXPECT_EQ(alert.message,
              "MERIVANTIS Scan for Mac TEST не може да започне работа: портовете 10111, 10222, 10333, "
              "10112, 10223, 10334, 10113, 10224, 10335 са заети от други програми.");
    EXPECT_EQ(alert.info,
              "Рестартирайте компютъра и пуснете MERIVANTIS Scan for Mac TEST отново от папка Applications.");
    EXPECT_TRUE(alert.warning);

    auto messages = home.messages();
    std::vector<std::string> probes;
    for (const auto& m : messages) {
        if (m.rfind("Порт ", 0) == 0) probes.push_back(m);
    }
    std::vector<std::string> expected;
    for (auto port : Server::ports)
        expected.push_back("Порт " + std::to_string(port) + " е зает от друга програма.");
    EXPECT_EQ(probes, expected);
    auto english =
        std::find(messages.begin(), messages.end(),
                  "Cannot bind to localhost, ports 10111,10222,10333,10112,10223,10334,10113,10224,10335.");
    ASSERT_NE(english, messages.end());
    EXPECT_LT(std::find(messages.begin(), messages.end(), expected.back()), english);
    EXPECT_EQ(messages.back(), "Край.");
    EXPECT_EQ(home.count("HTTPS сървърът е спрян."), 0);
}

TEST(StartUp, CertificateThatCannotBeLoadedEndsWithTheAlert) {
    AgentHome home;
    makeUnloadableCertificate(home.root() / "certificate-log");
    Alerts alerts({});
    {
        App app({});
        runApp(app);
    }
    ASSERT_EQ(alerts.shown().size(), 1u);
    const auto& alert = alerts.shown()[0];
    EXPECT_EQ(alert.message.rfind(
                  "MERIVANTIS Scan for Mac TEST не може да започне работа: сертификатът за връзка с "
                  "браузъра не се зарежда (",
                  0),
              0u)
        << alert.message;
    EXPECT_EQ(alert.message.substr(alert.message.size() - 2), ").");
    EXPECT_EQ(alert.info,
              "Изпратете данните от дневника на support@merivantis.example: " + home.logFile().string());
    EXPECT_TRUE(alert.warning);
    auto messages = home.messages();
    EXPECT_EQ(home.count("ГРЕШКА сертификат: "), 1);
    EXPECT_EQ(messages.back(), "Край.");
}

TEST(StartUp, QuitAlertCancelKeepsRunningAndStopEndsInOrder) {
    AgentHome home;
    Alerts alerts({QStringLiteral("Отказ"), QStringLiteral("Спри")});
    bool stillRunning = false;
    {
        App app({});
        runApp(app, [&app, &stillRunning] {
            app.quit(true);
            stillRunning = !app.quitting();
            app.quit(true);
        });
    }
    EXPECT_TRUE(stillRunning);
    ASSERT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(alerts.shown()[0].message, "Да се спре ли MERIVANTIS Scan for Mac TEST?");
    EXPECT_EQ(alerts.shown()[0].info,
              "Докато е спряна, сканирането от страницата на MERIVANTIS няма да работи. Пуска "
              "се отново от папка Applications.");
    EXPECT_FALSE(alerts.shown()[0].warning);
    EXPECT_TRUE(endsInOrder(home.messages(), {"Изход от менюто.", "HTTPS сървърът е спрян.", "Край."}))
        << text::join(home.messages(), "\n");
    EXPECT_EQ(home.count("Изход от менюто."), 1);
}

TEST(StartUp, EndsAskedForByTheSessionAndForTheNewVersionEachHaveTheirLine) {
    {
        AgentHome home;
        App app({});
        // The session ends the application without this program having decided to.
        runApp(app, [] { QCoreApplication::quit(); });
        EXPECT_TRUE(
            endsInOrder(home.messages(), {"Изход - заявка от системата (изключване или излизане от профила).",
                                          "HTTPS сървърът е спрян.", "Край."}))
            << text::join(home.messages(), "\n");
    }
    {
        AgentHome home;
        App app({});
        runApp(app, [&app] { app.quitForUpdate(); });
        EXPECT_TRUE(endsInOrder(home.messages(),
                                {"Изход - новата версия тръгна.", "HTTPS сървърът е спрян.", "Край."}))
            << text::join(home.messages(), "\n");
        EXPECT_EQ(home.count("Изход - заявка от системата"), 0);
    }
}

// Offscreen there is no tray: the agent serves all the same, says so once, and a second start's
// hand-over opens the main window, which a start with "/tray" did not.
TEST(StartUp, WithoutATrayASecondStartOpensTheMainWindow) {
    AgentHome home;
    Notifications secondStart(AppInfo::bundleId());
    bool builtAtStart = true;
    bool opened = false;
    QTimer poll;
    {
        App app({"/tray"});
        runApp(app, [&] {
            builtAtStart = app.mainWindow()->window() != nullptr;
            app.buildStatusItem(app.item()->menu()); // as after a failed update
            secondStart.post(AppInfo::bundleId() + ".show");
            QObject::connect(&poll, &QTimer::timeout, &app, [&] {
                EscWindow* window = app.mainWindow()->window();
                if (!window || !window->isVisible()) return;
                opened = true;
                app.quit(false);
            });
            poll.start(10);
        });
    }
    EXPECT_FALSE(builtAtStart);
    EXPECT_TRUE(opened);
    EXPECT_EQ(home.count("Работният плот не показва икони в лентата"), 1);
    EXPECT_EQ(home.messages().back(), "Край.");
}

// The main window's box switches the start at login off and on in the same entry, as the desktop
// reads it back; a start in between keeps the user's choice.
TEST(StartUp, TheMainWindowsBoxSwitchesTheStartAtLoginBothWays) {
    AgentHome home;
    const std::filesystem::path entry = home.root() / "config/autostart" / (AppInfo::bundleId() + ".desktop");
    std::vector<bool> shown;
    std::vector<AutostartReadBack> read;
    auto box = [](App& app) -> QCheckBox* {
        for (auto* b : app.mainWindow()->window()->findChildren<QCheckBox*>())
            if (b->text() == QStringLiteral("Тръгва с компютъра")) return b;
        return nullptr;
    };
    for (int start = 1; start <= 2; ++start) {
        App app({});
        runApp(app, [&] {
            QCheckBox* atLogin = box(app);
            if (!atLogin) {
                ADD_FAILURE() << "no box";
            } else {
                shown.push_back(atLogin->isChecked());
                atLogin->click();
                shown.push_back(atLogin->isChecked());
                read.push_back(readAutostart(entry));
                if (start == 2) {
                    atLogin->click();
                    shown.push_back(atLogin->isChecked());
                    read.push_back(readAutostart(entry));
                }
            }
            app.quit(false);
        });
    }
    // On at the first start, switched off; off at the second, switched on again.
    EXPECT_EQ(shown, (std::vector<bool>{true, false, false, true, false}));
    ASSERT_EQ(read.size(), 3u);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (std::size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i].command, (std::vector<std::string>{self, "/tray"})) << i;
    EXPECT_TRUE(read[0].hidden && read[0].gnomeDisabled);
    EXPECT_TRUE(!read[1].hidden && !read[1].gnomeDisabled);
    EXPECT_TRUE(read[2].hidden && read[2].gnomeDisabled);
    EXPECT_EQ(home.count("Тръгване с компютъра: изключено"), 2);
    EXPECT_EQ(home.count("Тръгване с компютъра: включено"), 1);
}

// Answers the agreement window the way a user does: ticks the box and continues, or declines; it
// records the window's title, and `before` runs each time just before the answer.
class AgreementAnswer final : public QObject {
public:
    explicit AgreementAnswer(bool accept, std::function<void()> before = {})
        : accept_(accept), before_(std::move(before)) {
        qApp->installEventFilter(this);
    }
    ~AgreementAnswer() override { qApp->removeEventFilter(this); }
    const std::vector<std::string>& titles() const { return titles_; }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* window = qobject_cast<EscWindow*>(target);
        if (event->type() != QEvent::Show || !window) return false;
        auto* box = window->findChild<QCheckBox*>();
        if (!box || box->text() != QStringLiteral("Приемам споразумението")) return false;
        titles_.push_back(window->windowTitle().toStdString());
        QTimer::singleShot(0, window, [this, window, box] {
            if (before_) before_();
            box->click();
            for (auto* button : window->findChildren<QPushButton*>()) {
                if (button->text() == (accept_ ? QStringLiteral("Продължи") : QStringLiteral("Отказ"))) {
                    button->click();
                    return;
                }
            }
            ADD_FAILURE() << "no button to answer the agreement";
        });
        return false;
    }

private:
    bool accept_;
    std::function<void()> before_;
    std::vector<std::string> titles_;
};

// A home where nothing has been accepted yet; the trust step, which would ask, is left out.
void agreementNotYetAccepted(const AgentHome& home) {
    std::filesystem::create_directories(home.preferencesFile().parent_path());
    files::replaceAtomically(home.preferencesFile(), "skipTrust=true\n");
}

struct AgreementCase {
    const char* name;
    int recorded; // -1: no record at all
    bool asked;
};

class Agreement : public ::testing::TestWithParam<AgreementCase> {};

// The agreement is asked for, in its first-start form, only while the record is older than this
// build's agreement; once accepted it is recorded and the start goes on.
TEST_P(Agreement, IsAskedForOnlyWhileTheRecordIsOlder) {
    const auto& c = GetParam();
    AgentHome home(AgentHome::Visit::first);
    agreementNotYetAccepted(home);
    if (c.recorded >= 0) AgentHome::acceptAgreement(home.dataDir(), c.recorded);
    AgreementAnswer answer(true);
    bool serving = false;
    {
        App app({"/tray"});
        runApp(app, [&] {
            serving = app.server() && app.server()->port() != 0;
            app.quit(false);
        });
    }
    EXPECT_TRUE(serving);
    if (c.asked) {
        EXPECT_EQ(answer.titles(), std::vector<std::string>{"MERIVANTIS Scan for Mac TEST 1.0.0"});
        EXPECT_EQ(home.count("Прието споразумение, версия 1."), 1);
        EXPECT_EQ(LicenseRecord::accepted(), 1);
    } else {
        EXPECT_TRUE(answer.titles().empty());
        EXPECT_EQ(home.count("Прието споразумение"), 0);
        EXPECT_EQ(LicenseRecord::accepted(), c.recorded);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, Agreement,
                         ::testing::Values(AgreementCase{"none", -1, true}, AgreementCase{"damaged", 0, true},
                                           AgreementCase{"acceptedNow", 1, false},
                                           AgreementCase{"acceptedLater", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUp, DecliningTheAgreementEndsBeforeTheServiceStarts) {
    AgentHome home(AgentHome::Visit::first);
    agreementNotYetAccepted(home);
    AgreementAnswer answer(false);
    {
        App app({});
        runApp(app);
        EXPECT_EQ(app.server(), nullptr);
        EXPECT_EQ(app.mainWindow(), nullptr);
    }
    EXPECT_EQ(answer.titles().size(), 1u);
    const auto messages = home.messages();
    EXPECT_TRUE(endsInOrder(messages, {"Споразумението не е прието - изход.", "Край."}))
        << text::join(messages, "\n");
    EXPECT_EQ(home.count("HTTPS сървърът"), 0) << text::join(messages, "\n");
    EXPECT_EQ(home.count("Изход - заявка от системата"), 0);
    EXPECT_FALSE(std::filesystem::exists(home.dataDir() / "tls")) << "the certificate was made";
    EXPECT_EQ(LicenseRecord::accepted(), 0);
}

// An updated version whose agreement must be accepted first tells the previous version it is up
// before the window, so that the previous one is not kept waiting, and again once it serves.
TEST(StartUp, UpdatedStartPostsReadyBeforeTheAgreementAndOnceServing) {
    AgentHome home(AgentHome::Visit::first);
    agreementNotYetAccepted(home);
    Notifications notifications(AppInfo::bundleId());
    int readies = 0;
    notifications.observe(AppInfo::bundleId() + ".ready", [&] { ++readies; });
    int readiesAtTheWindow = -1;
    AgreementAnswer answer(true, [&] {
        // The bus delivers it while the window waits for the user.
        eventually([&] { return readies > 0; });
        readiesAtTheWindow = readies;
    });
    bool windowOpened = true;
    {
        App app({"/updated"});
        runApp(app, [&] {
            windowOpened = app.mainWindow()->window() != nullptr;
            QTimer::singleShot(0, &app, [&app, &readies] {
                QTimer* poll = new QTimer(&app);
                QObject::connect(poll, &QTimer::timeout, &app, [&app, &readies] {
                    if (readies == 2) app.quit(false);
                });
                poll->start(10);
            });
        });
    }
    EXPECT_EQ(readiesAtTheWindow, 1);
    EXPECT_EQ(readies, 2);
    EXPECT_FALSE(windowOpened);
    EXPECT_EQ(home.count("Обновена до версия 1.0.0."), 1);
}

TEST(StartUpDeathTest, UncaughtExceptionIsLoggedBeforeTheAbort) {
    AgentHome home;
    Log log(home.dataDir() / "log");
    // Thrown on a thread of its own, where nothing catches it.
    EXPECT_DEATH(
        {
            logUncaughtExceptionsTo(&log);
            std::thread([] { throw std::runtime_error("диск"); }).join();
        },
        "");
    EXPECT_TRUE(home.logHas("ГРЕШКА спиране: std::runtime_error диск"));
}

} // namespace
} // namespace mscan::testing
