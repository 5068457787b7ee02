// The windows the agent opens as it starts and when it is told to, seen on an X server of the
// test's own: the test bundle (and the production bundle) started as a user starts them, with
// their notifications on the test's own session bus.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/notifications.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/shown_windows.h"
#include "tests/fakes/desktop_words.h"
#include "tls/certutil_listing.h"
#include "tls/local_cert.h"

#include <gtest/gtest.h>
#include <iostream>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

const std::string bundleId = "bg.oskerun.MerivantisScan.test";
const std::string mainTitle = "MERIVANTIS Scan for Mac TEST";
const std::string ready = "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";

class AgentWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!screen_.connected()) GTEST_SKIP() << "no X display";
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : home_.messages())
                std::cerr << "log: " << line << "\n";
            for (const auto& title : screen_.titles())
                std::cerr << "window: " << title << "\n";
        }
    }

    // Posts `notification` of `id` until the window `title` shows: a notification posted before the
    // agent observes it is not delivered, and its observers come after the service.
    bool postUntilShown(const std::string& id, const std::string& notification, const std::string& title) {
        return eventually([&] {
            if (screen_.shows(title)) return true;
            bus_.post(id + notification);
            return eventually([&] { return screen_.shows(title); }, 200ms);
        });
    }
    // Saves a picture of the screen where MSCAN_SCREENSHOTS asks for them, for a person to look at.
    void picture(const std::string& name) {
        if (const char* folder = getenv("MSCAN_SCREENSHOTS")) {
            EXPECT_TRUE(ShownWindows::screenshot(std::filesystem::path(folder) / (name + ".png")));
        }
    }
    void stop(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitExit(20s), 0);
        EXPECT_EQ(home_.messages().back(), "Край.");
    }

    AgentHome home_;
    ShownWindows screen_;
    Notifications bus_{bundleId};
};

TEST_F(AgentWindows, APlainStartOpensTheMainWindow) {
    AgentProcess agent({});
    ASSERT_TRUE(eventually([&] { return screen_.shows(mainTitle); }));
    picture("main-at-start");
    stop(agent);
}

// Started at login or by the updater, the agent stays in the panel; once its observers answer
// (the news window shows) the start-up is over, and the main window has not come.
TEST_F(AgentWindows, TrayAndUpdatedStartsOpenNoWindow) {
    for (const std::string argument : {"/tray", "/updated"}) {
        AgentProcess agent({argument});
        ASSERT_TRUE(postUntilShown(bundleId, ".test.news", "Какво е новото")) << argument;
        EXPECT_FALSE(screen_.shows(mainTitle)) << argument;
        EXPECT_EQ(screen_.titles().size(), 1u) << argument;
        stop(agent);
    }
}

TEST_F(AgentWindows, ASecondStartOpensTheRunningOnesMainWindow) {
    AgentProcess first({"/tray"});
    ASSERT_TRUE(postUntilShown(bundleId, ".test.news", "Какво е новото"));
    ASSERT_FALSE(screen_.shows(mainTitle));
    AgentProcess second({});
    EXPECT_EQ(second.waitExit(20s), 0);
    EXPECT_TRUE(eventually([&] { return screen_.shows(mainTitle); }));
    EXPECT_EQ(home_.count("Старт:"), 1);
    stop(first);
}

TEST_F(AgentWindows, EachTestCommandOpensItsWindow) {
    AgentProcess agent({"/tray"});
    ASSERT_TRUE(postUntilShown(bundleId, ".test.news", "Какво е новото"));
    picture("test-news");
    const std::pair<const char*, const char*> commands[] = {{"about", "За програмата"},
                                                            {"license", "Лицензионно споразумение"},
                                                            {"diag", "Данни за диагностика"},
                                                            {"main", "MERIVANTIS Scan for Mac TEST"}};
    for (const auto& [command, title] : commands) {
        ASSERT_TRUE(bus_.post(bundleId + ".test." + command));
        EXPECT_TRUE(eventually([&, title = std::string(title)] { return screen_.shows(title); })) << command;
        picture(std::string("test-") + command);
    }
    // The manual check, whose answer (no release server here) goes to the log.
    ASSERT_TRUE(bus_.post(bundleId + ".test.update"));
    EXPECT_TRUE(eventually([&] { return home_.count("Проверка за нова версия (проба): ") == 1; }));
    stop(agent);
}

// The test build's "uninstall" removes the program without asking (no one answers a question
// here): a copy of the bundle in the user's Applications goes to the Trash, the entries, the data
// and the preferences go, the CA leaves the browsers' databases, and the agent ends.
TEST_F(AgentWindows, TheUninstallCommandRemovesTheProgramWithoutAsking) {
    const auto applications = home_.root() / "home" / "Applications";
    std::filesystem::remove(applications); // the link to the build's bundles
    std::filesystem::create_directories(applications);
    const auto copy = applications / "MERIVANTIS Scan for Mac TEST.app";
    const auto built = std::filesystem::path(MSCAN_TEST_BUNDLE_EXE).parent_path().parent_path().parent_path();
    ASSERT_EQ(process::run("/bin/cp", {"-a", built.string(), copy.string()}).exitStatus, 0);
    const auto autostart = home_.root() / "config" / "autostart" / (bundleId + ".desktop");

    AgentProcess agent((copy / "Contents" / "MacOS" / "merivantis-scan").string(), {"/tray"});
    ASSERT_TRUE(postUntilShown(bundleId, ".test.news", "Какво е новото"));
    ASSERT_TRUE(std::filesystem::exists(autostart));
    // The CA in Chromium's database, as the trust step leaves it.
    const std::string nssdb = "sql:" + (home_.root() / "home" / ".pki" / "nssdb").string();
    std::filesystem::create_directories(home_.root() / "home" / ".pki" / "nssdb");
    ASSERT_EQ(process::run("/usr/bin/certutil", {"-N", "-d", nssdb, "--empty-password"}).exitStatus, 0);
    const std::string nickname = certutilListing::nickname(LocalCert::certificate(home_.caFile()).get());
    ASSERT_EQ(process::run("/usr/bin/certutil", {"-A", "-d", nssdb, "-t", "C,,", "-n", nickname, "-a", "-i",
                                                 home_.caFile().string()})
                  .exitStatus,
              0);
    auto listed = [&] { return process::run("/usr/bin/certutil", {"-L", "-d", nssdb}).output; };
    ASSERT_NE(listed().find(nickname), std::string::npos);
    ASSERT_TRUE(bus_.post(bundleId + ".test.uninstall"));
    EXPECT_EQ(agent.waitExit(20s), 0);
    EXPECT_EQ(listed().find(nickname), std::string::npos) << listed();
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(home_.root() / "data" / "Trash" / "files" / copy.filename()));
    for (const auto& gone : {autostart, home_.dataDir(), home_.preferencesFile(),
                             home_.root() / "data" / "applications" / (bundleId + ".desktop")})
        EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
}

// The production bundle observes none of the test commands and reads no "skipTrust": it asks for
// trust although the preference says to leave the step out, and only ".show" opens a window.
TEST_F(AgentWindows, TheProductionBuildIgnoresTestCommandsAndSkipTrust) {
    const std::string productionId = "bg.oskerun.MerivantisScan";
    const auto data = home_.root() / "data" / "MERIVANTIS Scan for Mac";
    AgentHome::acceptAgreement(data, 1);
    files::replaceAtomically(home_.root() / "config" / (productionId + ".conf"), "skipTrust=true\n");
    const auto log = data / "log" / "scan.log";
    auto logHas = [&](const std::string& prefix) {
        for (const auto& line : logMessages(log)) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };

    AgentProcess agent(MSCAN_PROD_BUNDLE_EXE, {"/tray"});
    // The trust step comes after the start-up, with every observer in place.
    ASSERT_TRUE(eventually([&] {
        return logHas(
            "Сертификатът за връзка с браузъра не е доверен на този компютър - питане за добавяне.");
    })) << text::join(logMessages(log), "\n");
    Notifications production(productionId);
    for (const char* command : {".test.about", ".test.news", ".test.main", ".test.update"})
        ASSERT_TRUE(production.post(productionId + command));
    // Delivered in the order posted: once ".show" has opened the main window, the others have come.
    // The trust question bears the program's name too.
    ASSERT_TRUE(eventually([&] { return screen_.count("MERIVANTIS Scan for Mac") == 1; }));
    ASSERT_TRUE(production.post(productionId + ".show"));
    EXPECT_TRUE(eventually([&] { return screen_.count("MERIVANTIS Scan for Mac") == 2; }));
    picture("production-trust-question");
    for (const char* title : {"За програмата", "Какво е новото"})
        EXPECT_FALSE(screen_.shows(title)) << title;
    EXPECT_FALSE(logHas("Проверка за нова версия (проба)"));

    // The trust question is still open: the end comes through the forced exit.
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
    EXPECT_TRUE(logHas("Изход без изчакване"));
    // The log of a first start, as the report carries it to support, speaks of this computer.
    for (const auto& line : logMessages(log))
        EXPECT_EQ(desktopWords::report(QStringLiteral("log"), QString::fromStdString(line)).toStdString(),
                  "");
}

} // namespace
} // namespace mscan::testing
