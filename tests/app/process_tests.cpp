// The test bundle as a user starts it: its log, the API over HTTPS with SANE's test scanners, the
// single instance, the notifications and the ways it ends.
#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "core/log.h"
#include "platform/notifications.h"
#include "setup/setup.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/unloadable_certificate.h"
#include "tests/fakes/file_text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <algorithm>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sys/resource.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

const std::string bundleId = "bg.oskerun.MerivantisScan.test";
const std::string ready = "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";

class Agent : public ::testing::Test {
protected:
    std::string get(const std::string& path, const std::string& host = "localhost") {
        auto r =
            process::run("/usr/bin/curl", {"-sS", "--max-time", "60", "--cacert", home_.caFile().string(),
                                           "https://" + host + ":10111" + path});
        EXPECT_EQ(r.exitStatus, 0) << path << ": " << r.output;
        return r.output;
    }
    std::string bundle() const {
        return std::filesystem::path(MSCAN_TEST_BUNDLE_EXE)
            .parent_path()
            .parent_path()
            .parent_path()
            .string();
    }

    void TearDown() override {
        // What the agent logged tells a failure's story.
        if (HasFailure()) {
            for (const auto& line : home_.messages())
                std::cerr << "log: " << line << "\n";
        }
    }

    AgentHome home_;
};

// The processor the build is for; nothing on Linux runs it translated.
#if defined(__aarch64__)
const std::string processorText = "ARM (aarch64)";
#else
const std::string processorText = "Intel (x86_64)";
#endif

TEST_F(Agent, ServesTheApiWithSaneAndStopsOnSigterm) {
    AgentProcess agent({"/tray"});
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); })) << text::join(home_.messages(), "\n");
    auto messages = home_.messages();
    EXPECT_EQ(messages.front(),
              "Старт: MERIVANTIS Scan for Mac TEST 1.0.0, " + processorText + ", " + bundle() + ", /tray");

    EXPECT_EQ(get("/status"), "20261219");
    EXPECT_EQ(get("/status", "[::1]"), "20261219");
    auto list = get("/devicelist");
    EXPECT_EQ(list.rfind("[[\"0\",\"Noname frontend-tester\",\"", 0), 0u) << list;
    EXPECT_NE(list.find("[\"1\",\"Noname frontend-tester\""), std::string::npos) << list;

    EXPECT_EQ(get("/scan?source=0&format=png&pixeltype=1&resolution=75"), "ok");
    int pages = 0;
    for (;;) {
        auto page = get("/next");
        if (page == "0") break;
        ASSERT_GE(page.size(), 2u);
        auto bytes = base64::decode(page.substr(1, page.size() - 2));
        ASSERT_TRUE(bytes) << page.substr(0, 40);
        EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "\x89PNG");
        ASSERT_LT(++pages, 20);
    }
    EXPECT_GE(pages, 1);
    EXPECT_TRUE(home_.logHas("Край на сканирането: успех, страници " + std::to_string(pages) + "."));

    agent.signal(SIGTERM);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
    messages = home_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Изход - сигнал за спиране (SIGTERM).", "HTTPS сървърът е спрян.",
                                        "Край."}));
    EXPECT_EQ(home_.count("Изход - сигнал за спиране"), 1);
}

// The scanner's own settings panel open at the end: the window closes, the scan ends once and the
// agent ends in order.
TEST_F(Agent, SigtermWithTheScanPanelOpenEndsTheScanOnce) {
    AgentProcess agent({"/tray"});
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); })) << text::join(home_.messages(), "\n");
    ASSERT_NE(get("/devicelist"), "[]");
    EXPECT_EQ(get("/scan?source=0&format=png&showui=true"), "ok");
    EXPECT_TRUE(home_.logHas("Доп.настройка: отваря се панелът за Noname frontend-tester."));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
    EXPECT_EQ(home_.count("Доп.настройка: прозорецът е затворен."), 1);
    EXPECT_EQ(home_.count("Край на сканирането"), 1);
    EXPECT_EQ(home_.messages().back(), "Край.");
}

TEST_F(Agent, AScannerThatHangsHoldsBackNeitherTheServiceNorTheEnd) {
    // A backend that hangs halfway through its third page, as a backend's reader that dies holding
    // a lock leaves it; in the agent's own process that once froze every thread.
    files::replaceAtomically(home_.root() / "sane" / "dll.conf", "hangread\n");
    const char* libraries = getenv("LD_LIBRARY_PATH");
    setenv("LD_LIBRARY_PATH",
           (std::string(MSCAN_FAKE_BACKEND_DIR) + (libraries ? std::string(":") + libraries : "")).c_str(),
           1);
    setenv("MSCAN_FAKE_FAULT_MARK", (home_.root() / "marks").c_str(), 1);
    // Started with the usual soft limit of descriptors, which it raises to the hard one.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    rlimit usual{std::min<rlim_t>(files.rlim_max, 1024), files.rlim_max};
    setrlimit(RLIMIT_NOFILE, &usual);
    AgentProcess agent({"/tray"});
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); })) << text::join(home_.messages(), "\n");
    // Its descriptors may reach the hard limit: "Max open files  SOFT  HARD  files".
    auto limits = testFile::text("/proc/" + std::to_string(agent.pid()) + "/limits").value_or("");
    std::smatch openFiles;
    ASSERT_TRUE(std::regex_search(limits, openFiles, std::regex(R"(Max open files\s+(\S+)\s+(\S+))")))
        << limits;
    EXPECT_EQ(openFiles[1], openFiles[2]);
    EXPECT_EQ(get("/devicelist"), R"([["0","Fake Hang Read","75,100,150,300"]])");
    EXPECT_EQ(get("/scan?source=0&format=jpg&pixeltype=1&resolution=75"), "ok");
    for (int page = 1; page <= 2; ++page)
        EXPECT_EQ(get("/next").substr(0, 5), "\"/9j/") << "page " << page;
    ASSERT_TRUE(
        eventually([&] { return testFile::text(home_.root() / "marks").value_or("") == "hangread read\n"; }));

    for (int i = 0; i < 5; ++i) {
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/status"), "20261219");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(3s), 0) << "the end waits on no backend";
    auto messages = home_.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Край.");
    EXPECT_EQ(home_.count("Край на сканирането: изход"), 1);
    unsetenv("MSCAN_FAKE_FAULT_MARK");
}

TEST_F(Agent, SecondStartHandsOverToTheFirst) {
    Notifications notifications(bundleId);
    int shows = 0;
    notifications.observe(bundleId + ".show", [&] { ++shows; });

    AgentProcess first({});
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); }));
    AgentProcess second({});
    EXPECT_EQ(second.waitExit(20s), 0);
    EXPECT_TRUE(eventually([&] { return shows == 1; }));
    EXPECT_EQ(home_.count("Старт:"), 1);
    EXPECT_FALSE(first.waitExit(0ms)); // still serving
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(20s), 0);
}

// The desktop's menu starts the program the way its entry says (here GLib's launcher, as GNOME
// does): a second start, which hands over to the running agent.
TEST_F(Agent, OpeningFromTheMenuHandsOverToTheFirst) {
    Notifications notifications(bundleId);
    int shows = 0;
    notifications.observe(bundleId + ".show", [&] { ++shows; });
    Setup::Places places;
    places.home = home_.root() / "home";
    places.executable = MSCAN_TEST_BUNDLE_EXE;
    Log log(home_.root() / "setup-log");
    Setup::ensureMenuEntry(
        log, [](int) { return std::string("png"); }, places);

    AgentProcess first({});
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); }));
    process::Options options;
    options.timeout = 20s;
    auto launched =
        process::run("/usr/bin/gio", {"launch", Setup::menuEntryFor(places.home).string()}, options);
    ASSERT_TRUE(launched.started) << launched.error;
    EXPECT_EQ(launched.exitStatus, 0) << launched.output;
    EXPECT_TRUE(eventually([&] { return shows == 1; }));
    EXPECT_EQ(home_.count("Старт:"), 1);
    EXPECT_FALSE(first.waitExit(0ms)); // still serving
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(20s), 0);
}

TEST_F(Agent, UpdatedStartLogsTheVersionOnceServingAndPostsReady) {
    Notifications notifications(bundleId);
    int readies = 0;
    notifications.observe(bundleId + ".ready", [&] { ++readies; });

    AgentProcess agent({"/updated"});
    ASSERT_TRUE(eventually([&] { return home_.logHas("Обновена до версия 1.0.0."); }));
    EXPECT_TRUE(eventually([&] { return readies == 1; }));
    auto messages = home_.messages();
    auto serving = std::find(messages.begin(), messages.end(), ready);
    auto updated = std::find(messages.begin(), messages.end(), "Обновена до версия 1.0.0.");
    EXPECT_LT(serving, updated);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
}

// The end comes while requests are still being answered, by each of the signals that ask for it
// in turn: the requests end or are dropped before anything they use goes (the ASan build would
// see one that reached a freed object), and the log ends as an orderly end does.
TEST_F(Agent, StopsInOrderWhileRequestsAreInFlight) {
    const std::vector<std::pair<int, std::string>> stops = {
        {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
    process::Options quiet;
    for (int round = 0; round < 50; ++round) {
        const auto& [signal, name] = stops[static_cast<std::size_t>(round) % stops.size()];
        auto before = home_.messages().size();
        AgentProcess agent({"/tray"});
        ASSERT_TRUE(eventually([&] { return home_.count(ready) == round + 1; }))
            << text::join(home_.messages(), "\n");
        std::vector<process::Child> callers;
        for (const std::string path :
             {"/devicelist", "/scan?source=0&format=jpg&pixeltype=1&resolution=75", "/devicelist", "/next"}) {
            auto caller = process::Child::start("/usr/bin/curl",
                                                {"-sS", "--max-time", "60", "--cacert",
                                                 home_.caFile().string(), "https://localhost:10111" + path},
                                                quiet);
            ASSERT_TRUE(caller);
            callers.push_back(std::move(*caller));
        }
        // Under way: the service has taken them.
        ASSERT_TRUE(eventually([&] { return home_.count("GET /devicelist") >= 2 * (round + 1); }));
        agent.signal(signal);
        EXPECT_EQ(agent.waitExit(20s), 0) << name;
        auto messages = home_.messages();
        std::vector<std::string> ending(messages.begin() + static_cast<long>(before), messages.end());
        ASSERT_FALSE(ending.empty());
        EXPECT_EQ(ending.back(), "Край.") << name << ":\n" << text::join(ending, "\n");
        EXPECT_EQ(std::count(ending.begin(), ending.end(), "Изход - сигнал за спиране (" + name + ")."), 1)
            << text::join(ending, "\n");
        EXPECT_EQ(
            std::count_if(ending.begin(), ending.end(),
                          [](const std::string& line) { return line.rfind("Изход без изчакване", 0) == 0; }),
            0);
        if (HasFailure()) return;
    }
}

// The computer is about to shut down: logind says so on the system bus (here a bus daemon of the
// test's own), and the agent ends as the system asks it to. The same signal from a program that
// is not logind changes nothing.
TEST_F(Agent, ShutdownAnnouncedByLogindIsTheSystemsQuit) {
    auto socket = home_.root() / "system_bus";
    process::Options quiet;
    auto daemon = process::Child::start(
        "/usr/bin/dbus-daemon",
        {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()}, quiet);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
    const auto address = QString::fromStdString("unix:path=" + socket.string());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    AgentProcess agent({"/tray"});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); })) << text::join(home_.messages(), "\n");

    auto announce = [&](const QString& connectionName, bool asLogind) {
        auto bus = QDBusConnection::connectToBus(address, connectionName);
        ASSERT_TRUE(bus.isConnected());
        if (asLogind) {
            ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.login1")));
        }
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForShutdown"));
        signal << true;
        ASSERT_TRUE(bus.send(signal));
        // The daemon answers in order: once it has, the signal has gone out.
        bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    };
    announce(QStringLiteral("impostor"), false);
    EXPECT_FALSE(agent.waitExit(500ms)) << "a signal of another program ended it";
    EXPECT_EQ(get("/status"), "20261219");

    announce(QStringLiteral("logind"), true);
    EXPECT_EQ(agent.waitExit(20s), 0);
    auto messages = home_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Изход - заявка от системата (изключване или излизане от профила).",
                                        "HTTPS сървърът е спрян.", "Край."}));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
}

// The user logs out: the session manager (XSMP, on an X display of the test's own) asks the agent
// to save for the end of the session, then the session's SIGTERM comes; the agent ends as the
// system asks it to, and the signal adds nothing.
TEST_F(Agent, LogoutThroughTheSessionManagerIsTheSystemsQuit) {
    process::Options quiet;
    auto display = process::Child::start("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp"}, quiet);
    ASSERT_TRUE(display);
    auto firstLine = [](process::Child& child) {
        std::string line;
        char c = 0;
        while (::read(child.output(), &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    };
    auto displayNumber = firstLine(*display);
    ASSERT_FALSE(displayNumber.empty());
    process::Options listening;
    listening.input = true;
    auto manager = process::Child::start(MSCAN_TEST_SESSION_MANAGER, {}, listening);
    ASSERT_TRUE(manager);
    auto address = firstLine(*manager);
    ASSERT_FALSE(address.empty());

    setenv("DISPLAY", (":" + displayNumber).c_str(), 1);
    setenv("SESSION_MANAGER", address.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    AgentProcess agent({"/tray"});
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("SESSION_MANAGER");
    unsetenv("DISPLAY");
    // Discovery's line too: one that came while the agent ends would stand between its last lines.
    ASSERT_TRUE(eventually([&] {
        const auto lines = home_.messages();
        return home_.logHas(ready) && std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.rfind("Скенери: местните са изброени", 0) == 0;
               });
    })) << text::join(home_.messages(), "\n");
    ASSERT_TRUE(manager->send("logout\n"));
    ASSERT_EQ(firstLine(*manager), "saved");
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(30s), 0);
    auto messages = home_.messages();
    ASSERT_GE(messages.size(), 3u) << text::join(messages, "\n");
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Изход - заявка от системата (изключване или излизане от профила).",
                                        "HTTPS сървърът е спрян.", "Край."}))
        << text::join(messages, "\n");
}

TEST_F(Agent, SigtermWithAnAlertOpenEndsAfterThreeSeconds) {
    // The certificate cannot be loaded, and the alert stays open.
    makeUnloadableCertificate(home_.root() / "certificate-log");
    AgentProcess agent({});
    ASSERT_TRUE(eventually([&] { return home_.count("ГРЕШКА сертификат: ") == 1; }))
        << text::join(home_.messages(), "\n");
    EXPECT_FALSE(agent.waitExit(300ms)); // the alert waits for the user
    auto signalled = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 2900ms);
    auto messages = home_.messages();
    EXPECT_EQ(messages.back(),
              "Изход без изчакване - програмата не отговори на спирането (отворен прозорец).");
    EXPECT_EQ(home_.count("Край."), 0);
}

} // namespace
} // namespace mscan::testing
