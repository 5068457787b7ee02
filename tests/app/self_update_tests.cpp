// A real self-update of the test bundle: the agent runs from a copy of the bundle in the test's
// own ~/Applications, its timer finds a release of the next version on an HTTPS release server on
// loopback, signed by a key pair made for the test, and it installs it. The new version either
// says that it runs and the old one hands over, or never does and is ended and rolled back.
//
// The agent trusts the release server the way it trusts the maker's: through the system's store.
// Each agent runs in a mount namespace of its own in which the system's CA file is the server's
// certificate, so nothing outside the test sees the change.
#include "base/files.h"
#include "base/preferences.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/instances.h"
#include "platform/notifications.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/core/environment.h"
#include "tests/update/bundles.h"
#include "tests/update/release_keys.h"
#include "tests/update/release_server.h"
#include "update/bad_versions.h"
#include "update/bundle_info.h"

#include <gmock/gmock.h>
#include <iostream>

namespace mscan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

const std::string bundleId = "bg.oskerun.MerivantisScan.test";
const std::string bundleName = "MERIVANTIS Scan for Mac TEST.app";
const fs::path systemCaFile = "/etc/ssl/certs/ca-certificates.crt";

fs::path builtBundle() {
    return AgentHome::bundleFolder() / bundleName;
}

// Version 1.0.1 of the test bundle: a copy of the build's bundle whose Contents/Info.plist says
// 1.0.1, made into a release by the release tool with a key pair made for the test. Made once for
// all the cases.
struct Release {
    scratch::TempDir dir;
    ReleaseKey key;
    fs::path files; // "MerivantisScanMac.zip" and "version.txt"

    Release() {
        key = makeReleaseKey(dir.path());
        scratch::writeFile(dir / "public.xml", key.publicXml);
        const auto bundle = dir / "src" / bundleName;
        fs::create_directories(bundle.parent_path());
        fs::copy(builtBundle(), bundle, fs::copy_options::recursive);
        setBundleVersion(bundle, "1.0.0", "1.0.1");
        // As a release is shipped: without the build's debug information, which would make the
        // archive many times larger and take seconds to pack.
        for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "MacOS")) {
            auto stripped = process::run("/usr/bin/strip", {"--strip-debug", entry.path()});
            if (stripped.exitStatus != 0) throw std::runtime_error("strip: " + stripped.output);
        }
        files = dir / "out";
        fs::create_directories(files);
        auto made = process::run(
            MSCAN_RELEASE_TOOL, {bundle, "1.0.1", key.privatePem, files, "--public-key", dir / "public.xml"});
        if (made.exitStatus != 0) throw std::runtime_error("release: " + made.output);
    }
};

class SelfUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { release_ = new Release(); }
    static void TearDownTestSuite() {
        delete release_;
        release_ = nullptr;
    }

    void SetUp() override {
        auto mountNamespace = process::run("/usr/bin/unshare", {"-m", "true"});
        if (!mountNamespace.started || mountNamespace.exitStatus != 0)
            GTEST_SKIP() << "no private mount namespace here (unshare -m not permitted)";
        ASSERT_TRUE(bus_.connected());
        // A real folder with a copy of the bundle, in place of the link to the build's bundles.
        const auto applications = home_.root() / "home" / "Applications";
        fs::remove(applications);
        fs::create_directories(applications);
        bundle_ = applications / bundleName;
        fs::copy(builtBundle(), bundle_, fs::copy_options::recursive);
        env_.set("TMPDIR", (home_.root() / "tmp").string());
        fs::create_directories(home_.root() / "tmp");

        fs::create_directories(home_.root() / "server");
        for (const auto& file : {"MerivantisScanMac.zip", "version.txt"})
            fs::copy_file(release_->files / file, home_.root() / "server" / file);
        server_ = std::make_unique<ReleaseServer>(home_.root(), home_.root() / "server");
        Preferences prefs(home_.preferencesFile());
        prefs.set("updateURL", server_->url("files"));
        prefs.set("updateSeconds", "1");
        prefs.set("updatePublicKey", release_->key.publicXml);
        prefs.set("updateReadySeconds", "5");
        readyToken_ = bus_.observe(bundleId + ".ready", [this] { ++readyPosts_; });
    }
    void TearDown() override {
        // The log of both versions, in the test's output: what a reader of a run wants to see.
        for (const auto& line : home_.messages())
            std::cout << "log: " << line << "\n";
        for (const auto& instance : Instances(bundleId).running()) {
            kill(instance.pid, SIGKILL);
            processEnds(instance.pid, 5s);
        }
        bus_.stopObserving(readyToken_);
    }

    // The agent of the bundle in ~/Applications with `arguments`, trusting the release server.
    std::unique_ptr<AgentProcess> start(std::vector<std::string> arguments) {
        std::vector<std::string> wrapped{"-m",
                                         "--propagation",
                                         "private",
                                         "sh",
                                         "-c",
                                         "mount --bind \"$0\" " + systemCaFile.string() + " && exec \"$@\"",
                                         server_->caFile(),
                                         bundle_ / "Contents" / "MacOS" / "merivantis-scan"};
        wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
        return std::make_unique<AgentProcess>("/usr/bin/unshare", wrapped);
    }
    bool logged(const std::string& message, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return home_.logHas(message); }, limit);
    }
    std::size_t requestsFor(const std::string& file) const {
        std::size_t n = 0;
        for (const auto& line : server_->requests())
            n += line.find("/" + file + "?") != std::string::npos;
        return n;
    }
    std::optional<std::string> versionAt(const fs::path& bundle) const {
        auto info = readBundleInfo(bundle);
        return info ? info->version : std::nullopt;
    }
    // The installation's work folders in the temporary folder (where Qt keeps a runtime folder too).
    int workFolders() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(home_.root() / "tmp"))
            n += entry.path().filename().string().rfind("mscan-", 0) == 0;
        return n;
    }
    // The one running instance other than `pid`.
    std::optional<pid_t> otherInstance(pid_t pid) const {
        for (const auto& instance : Instances(bundleId).running()) {
            if (instance.pid != pid) return instance.pid;
        }
        return std::nullopt;
    }
    // The messages from the first that begins with `from` on.
    std::vector<std::string> messagesFrom(const std::string& from) const {
        auto all = home_.messages();
        auto at = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.rfind(from, 0) == 0; });
        return {at, all.end()};
    }

    inline static Release* release_ = nullptr;
    AgentHome home_;
    ScopedEnvironment env_;
    Notifications bus_{bundleId};
    Notifications::Token readyToken_ = 0;
    int readyPosts_ = 0;
    fs::path bundle_;
    std::unique_ptr<ReleaseServer> server_;
};

TEST_F(SelfUpdate, TheTimerFindsTheNextVersionInstallsItAndTheNewOneTakesOver) {
    // The release is taken down once the old version has it: the new one is the same program and
    // would otherwise install it again.
    scratch::writeFile(home_.root() / "server" / "version.txt.mode", "once");
    auto old = start({"/tray"});
    ASSERT_TRUE(old->started());

    ASSERT_TRUE(logged("Изход - новата версия тръгна."));
    EXPECT_EQ(old->waitExit(20s), 0);
    EXPECT_TRUE(eventually([&] { return readyPosts_ == 1; }));
    const auto next = otherInstance(old->pid());
    ASSERT_TRUE(next) << "the new version is not on the bus";
    // Its updater's start clears the previous version away.
    EXPECT_TRUE(eventually([&] { return !fs::exists(bundle_.string() + ".old"); }));
    EXPECT_EQ(versionAt(bundle_), "1.0.1");
    EXPECT_FALSE(fs::exists(bundle_.string() + ".new"));
    EXPECT_EQ(workFolders(), 0) << "the work folder stayed";
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 1u);

    // The new version's lines come between the old one's.
    const auto handover = messagesFrom("Обновяване от версия");
    ASSERT_FALSE(handover.empty());
    EXPECT_EQ(handover.front(), "Обновяване от версия 1.0.0 на 1.0.1.");
    EXPECT_THAT(handover, Contains(AllOf(StartsWith("Старт: MERIVANTIS Scan for Mac TEST 1.0.0, "),
                                         EndsWith(", " + bundle_.string() + ", /updated"))));
    EXPECT_THAT(handover,
                IsSupersetOf({"Обновена до версия 1.0.0.", "Изход - новата версия тръгна.", "Край."}));

    kill(*next, SIGTERM);
    EXPECT_TRUE(processEnds(*next, 20s));
    EXPECT_EQ(home_.messages().back(), "Край.");
    EXPECT_EQ(home_.count("Край."), 2);
}

TEST_F(SelfUpdate, ANewVersionThatNeverSaysItRunsIsEndedRolledBackAndRefusedNextTime) {
    Preferences(home_.preferencesFile()).set("updateHoldReady", true);
    auto old = start({"/tray"});
    ASSERT_TRUE(old->started());

    ASSERT_TRUE(logged("Проба: новата версия спира, преди да съобщи, че работи (updateHoldReady)."));
    const auto next = otherInstance(old->pid());
    ASSERT_TRUE(next) << "the new version is not on the bus";
    ASSERT_TRUE(logged("Версия 1.0.1 не тръгна. Върната е версия 1.0.0."));
    EXPECT_TRUE(processEnds(*next, 5s)) << "the new version still runs";
    EXPECT_EQ(readyPosts_, 0);
    EXPECT_EQ(versionAt(bundle_), "1.0.0");
    EXPECT_FALSE(fs::exists(bundle_.string() + ".old"));
    EXPECT_FALSE(fs::exists(bundle_.string() + ".new"));
    EXPECT_EQ(workFolders(), 0) << "the work folder stayed";
    EXPECT_EQ(scratch::readFile(home_.dataDir() / "bad-versions.txt"), "1.0.1");

    // The old version serves again, and its next checks read the description and stop there.
    EXPECT_TRUE(eventually([&] {
        auto after = messagesFrom("Версия 1.0.1 не тръгна.");
        return std::any_of(after.begin(), after.end(), [](const std::string& m) {
            return m == "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";
        });
    }));
    const auto asked = requestsFor("version.txt");
    // A request for the description after another one: the check between them has ended.
    EXPECT_TRUE(eventually([&] { return requestsFor("version.txt") >= asked + 2; }));
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 1u);
    EXPECT_EQ(home_.count("Обновяване от версия"), 1);
    EXPECT_EQ(old->waitExit(0ms), std::nullopt);

    old->signal(SIGTERM);
    EXPECT_EQ(old->waitExit(20s), 0);
    EXPECT_EQ(home_.messages().back(), "Край.");
}

// The production build reads no "updateHoldReady": started by an update, it says that it runs.
TEST(ProductionAgent, SaysThatItRunsAfterAnUpdateWhateverThePreferencesSay) {
    const std::string productionId = "bg.oskerun.MerivantisScan";
    AgentHome home;
    AgentHome::acceptAgreement(home.root() / "data" / "MERIVANTIS Scan for Mac", 1);
    files::replaceAtomically(home.root() / "config" / (productionId + ".conf"), "updateHoldReady=true\n");
    Notifications bus(productionId);
    ASSERT_TRUE(bus.connected());
    int ready = 0;
    bus.observe(productionId + ".ready", [&] { ++ready; });

    AgentProcess agent(MSCAN_PROD_BUNDLE_EXE, {"/updated"});
    EXPECT_TRUE(eventually([&] { return ready == 1; }));
    // The trust question that follows is open: the end comes through the forced exit.
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
}

} // namespace
} // namespace mscan::testing
