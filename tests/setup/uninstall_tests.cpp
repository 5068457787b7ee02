// Removing the program from a temporary home: what goes, what stays, what the user is told.

#include "base/process.h"
#include "base/run_loop.h"
#include "core/app_info.h"
#include "setup/setup.h"
#include "tests/setup/setup_fixture.h"

#include <gmock/gmock.h>

namespace mscan::testing {
namespace {

using ::testing::ElementsAre;

const std::string bundleName = "MERIVANTIS Scan for Mac TEST.app";

class Uninstall : public SetupFixture {
protected:
    void SetUp() override {
        SetupFixture::SetUp();
        places = makeBundle(home / "Applications" / bundleName);
        agent = home / ".config/autostart" / (AppInfo::bundleId() + ".desktop");
        fs::create_directories(agent.parent_path());
        scratch::writeFile(agent, Setup::agentText(places.executable));
        Setup::ensureMenuEntry(
            *log, [](int pixels) { return "png " + std::to_string(pixels); }, places);
        Setup::ensureSymbolicIcon(*log, "<svg/>", places);
        menu = {Setup::menuEntryFor(home), Setup::symbolicIconFor(home)};
        for (int pixels : Setup::menuIconSizes)
            menu.push_back(Setup::menuIconFor(home, pixels));
        for (const auto& file : menu)
            ASSERT_TRUE(fs::exists(file)) << file;
        fs::remove(log->file()); // the menu's line; the uninstaller's lines are what the tests read
        fs::create_directories(AppInfo::dataDir() / "tls");
        scratch::writeFile(AppInfo::dataDir() / "tls/ca.pem", "ca");
        scratch::writeFile(AppInfo::preferencesFile(), "DefaultScanner=test:0\n");
        // What belongs to others, or to the production build beside this one.
        for (const auto& other :
             {home / ".config/autostart/other.desktop", home / ".config/other.conf",
              home / ".config/bg.oskerun.MerivantisScan.conf", home / ".local/share/Other/data",
              home / ".local/share/MERIVANTIS Scan for Mac/log/scan.log", home / "Applications/Other.app/x",
              home / ".local/share/applications/other.desktop",
              home / ".local/share/applications/bg.oskerun.MerivantisScan.desktop",
              home / ".local/share/icons/hicolor/256x256/apps/bg.oskerun.MerivantisScan.png",
              home / ".local/share/icons/hicolor/48x48/apps/other.png", home / "Documents/scan.pdf"}) {
            fs::create_directories(other.parent_path());
            scratch::writeFile(other, "keep");
            kept.push_back(other);
        }
    }

    // Runs the uninstaller and the main queue until it asks for the end (or a time-out).
    void run(bool ask) {
        RunLoop main;
        Setup::uninstall(
            ask, *log, alerts, main,
            [&] {
                // The trust step's removal reads the CA from the data folder.
                trustRemovedWithCa.push_back(fs::exists(AppInfo::dataDir() / "tls/ca.pem"));
            },
            [&] {
                ++terminated;
                main.quit();
            },
            places);
        main.runUntil([&] { return terminated > 0; }, std::chrono::seconds(10));
    }

    void expectRemoved() {
        EXPECT_FALSE(fs::exists(agent));
        for (const auto& file : menu)
            EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_FALSE(fs::exists(AppInfo::dataDir()));
        EXPECT_FALSE(fs::exists(AppInfo::preferencesFile()));
        EXPECT_FALSE(fs::exists(places.bundle));
        EXPECT_TRUE(fs::exists(trashed(bundleName) / "Contents/MacOS/merivantis-scan"));
        EXPECT_THAT(scratch::readFile(trashInfo(bundleName)), ::testing::HasSubstr("[Trash Info]\nPath="));
        for (const auto& other : kept)
            EXPECT_EQ(scratch::readFile(other), "keep") << other;
    }

    Setup::Places places;
    fs::path agent;
    std::vector<fs::path> menu; // the entry and its icons
    std::vector<fs::path> kept;
    int terminated = 0;
    std::vector<bool> trustRemovedWithCa; // a call of the trust removal each, and whether the CA was there
};

TEST_F(Uninstall, AskedRemovesEverythingAndSaysSo) {
    alerts.answers = {0, 0};
    run(true);

    expectRemoved();
    EXPECT_EQ(terminated, 1);
    EXPECT_THAT(trustRemovedWithCa, ElementsAre(true));
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[0].message, "Да се премахне ли MERIVANTIS Scan for Mac TEST от компютъра?");
    EXPECT_EQ(alerts.shown[0].info, "Без нея сканирането от страницата на MERIVANTIS няма да работи.");
    EXPECT_THAT(alerts.shown[0].buttons, ElementsAre("Премахни", "Отказ"));
    EXPECT_FALSE(alerts.shown[0].warning);
    EXPECT_EQ(alerts.shown[1].message, "MERIVANTIS Scan for Mac TEST е премахната.");
    EXPECT_EQ(alerts.shown[1].info, "");
    EXPECT_THAT(alerts.shown[1].buttons, ElementsAre("OK"));
    EXPECT_FALSE(alerts.shown[1].warning);
    EXPECT_THAT(logged(), ElementsAre("Премахване на програмата."));
}

TEST_F(Uninstall, DecliningOrClosingRemovesNothing) {
    for (int answer : {1, -1}) {
        alerts.answers = {answer};
        RunLoop main;
        Setup::uninstall(
            true, *log, alerts, main, [&] { trustRemovedWithCa.push_back(true); }, [&] { ++terminated; },
            places);
        main.runUntil([] { return false; }, std::chrono::milliseconds(0));
    }
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(trustRemovedWithCa.empty());
    EXPECT_TRUE(fs::exists(agent));
    for (const auto& file : menu)
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(AppInfo::dataDir() / "tls/ca.pem"));
    EXPECT_TRUE(fs::exists(AppInfo::preferencesFile()));
    EXPECT_TRUE(fs::exists(places.executable));
    EXPECT_TRUE(logged().empty());
}

// The bundle cannot reach the Trash: everything else is gone, the user is told to delete it by
// hand, and the program still ends.
TEST_F(Uninstall, ABundleThatStaysIsNamedToTheUser) {
    places.bundle = home / "Applications/Gone.app";
    alerts.answers = {0, 0};
    run(true);

    EXPECT_EQ(terminated, 1);
    EXPECT_FALSE(fs::exists(agent));
    EXPECT_FALSE(fs::exists(AppInfo::dataDir()));
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Програмата е спряна, но пакетът не можа да се премести в кошчето. "
                                       "Изтрийте \"Gone.app\" от папка Applications.");
    EXPECT_FALSE(alerts.shown[1].warning);
}

// The start-up command's way: no question, no message, the process ends by itself. The helper
// runs from a bundle of its own, which it sends to the Trash while it runs.
TEST_F(Uninstall, WithoutAskingTheProcessRemovesItselfAndEnds) {
    const fs::path executable = places.bundle / "Contents/MacOS/merivantis-scan";
    fs::remove(executable);
    fs::copy_file(MSCAN_UNINSTALL_HELPER, executable);
    fs::permissions(executable, fs::perms(0755));

    process::Options options;
    options.timeout = std::chrono::seconds(20);
    auto result = process::run(executable, {}, options);

    ASSERT_TRUE(result.started) << result.error;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    expectRemoved();
}

} // namespace
} // namespace mscan::testing
