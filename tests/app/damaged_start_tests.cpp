// Every start after one of the agent's own files was damaged serves the API within seconds: the
// test bundle as a user starts it, in a home of the test's own, "/status" asked with curl. In each
// place the agent keeps a file or a folder stands a FIFO, a link to /dev/zero, a folder (a plain
// file where a folder belongs), a 200 MB sparse file or a link to someone else's file. What was in
// the way is set aside with a line in the log, and the start makes the file anew as it makes a
// missing one; a damaged agreement record has the agreement asked for again, answered here with the
// keyboard on the test's own X server.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/build_info.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/desktop_user.h"
#include "tests/fakes/in_place.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ready = "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";
const std::string agreementTitle = "MERIVANTIS Scan for Mac TEST " + std::string(BuildInfo::version);
const std::string bundleId = "bg.oskerun.MerivantisScan.test";
// A start that repairs what it finds serves well within this; one that waits on a FIFO never does.
constexpr auto serveLimit = 10s;

struct Place {
    const char* name;
    fs::path (*where)(const AgentHome&);
    bool folder = false; // the place of a folder
    // Made anew by the start itself; the preferences and the version list wait for their next write.
    bool remade = true;
};

fs::path tlsFile(const AgentHome& home, const char* name) {
    return home.dataDir() / "tls" / name;
}

fs::path autostartEntry(const AgentHome& home) {
    return home.root() / "config" / "autostart" / (bundleId + ".desktop");
}

// Places whose damage leaves the start to go on by itself.
const Place withoutAWindow[] = {
    {"preferences", [](const AgentHome& h) { return h.preferencesFile(); }, false, false},
    {"bad-versions.txt", [](const AgentHome& h) { return h.dataDir() / "bad-versions.txt"; }, false, false},
    {"origins.txt", [](const AgentHome& h) { return h.dataDir() / "origins.txt"; }, false, false},
    {"autostart entry", autostartEntry},
    {"menu entry",
     [](const AgentHome& h) { return h.root() / "data" / "applications" / (bundleId + ".desktop"); }},
    {"menu icon",
     [](const AgentHome& h) { return h.root() / "data" / "icons/hicolor/48x48/apps" / (bundleId + ".png"); }},
    {"scan.log", [](const AgentHome& h) { return h.logFile(); }},
    {"ca.key", [](const AgentHome& h) { return tlsFile(h, "ca.key"); }},
    {"ca.pem", [](const AgentHome& h) { return tlsFile(h, "ca.pem"); }},
    {"ca.cnf", [](const AgentHome& h) { return tlsFile(h, "ca.cnf"); }},
    {"ca.srl", [](const AgentHome& h) { return tlsFile(h, "ca.srl"); }},
    {"leaf.cnf", [](const AgentHome& h) { return tlsFile(h, "leaf.cnf"); }},
    {"localhost.pem", [](const AgentHome& h) { return tlsFile(h, "localhost.pem"); }},
    {"localhost.p12", [](const AgentHome& h) { return tlsFile(h, "localhost.p12"); }},
    {"localhost.p12.pw", [](const AgentHome& h) { return tlsFile(h, "localhost.p12.pw"); }},
};

// Places that hold the files above (so they go in a start of their own), and the agreement record,
// whose damage has the agreement asked for again.
const Place withTheAgreement[] = {
    {"license-accepted.txt", [](const AgentHome& h) { return h.dataDir() / "license-accepted.txt"; }},
    {"tls", [](const AgentHome& h) { return h.dataDir() / "tls"; }, true},
    {"log", [](const AgentHome& h) { return h.dataDir() / "log"; }, true},
};

class DamagedStart : public ::testing::TestWithParam<inPlace::What> {
protected:
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& line : home_.messages())
            std::cerr << "log: " << line << "\n";
    }

    std::string status() {
        process::Options options;
        options.timeout = 20s;
        auto r = process::run("/usr/bin/curl",
                              {"-sS", "--cacert", home_.caFile().string(), "https://localhost:10111/status"},
                              options);
        return r.exitStatus == 0 ? r.output : "curl " + std::to_string(r.exitStatus) + ": " + r.output;
    }
    // Whether the agent serves "/status" within serveLimit of `started`; prints how long it took.
    bool servesSince(std::chrono::steady_clock::time_point started, const std::string& what) {
        if (!eventually([&] { return home_.logHas(ready); }, serveLimit)) return false;
        const std::string answer = status();
        EXPECT_EQ(answer, std::string(BuildInfo::buildDate)) << what;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << what << ": /status after " << took.count() << " ms\n";
        return answer == BuildInfo::buildDate && took < serveLimit;
    }
    // The entry is written right after the service has started.
    bool autostartWritten() const {
        return home_.logHas("Тръгване с компютъра: записано (" + autostartEntry(home_).string() + ").");
    }
    void damageAll(const auto& places) {
        for (const auto& place : places)
            inPlace::put(GetParam(), place.where(home_), place.folder);
    }
    // What the start did with each damaged place: set aside beside it, with its line in the log,
    // and made anew where the start makes it.
    void expectSetAside(const auto& places) {
        for (const auto& place : places) {
            const fs::path path = place.where(home_);
            // A large log is no damage: it is rotated, as it always is past 1 MiB.
            if (path == home_.logFile() && GetParam() == inPlace::What::sparse200MB) continue;
            EXPECT_EQ(home_.count("На мястото на " + path.string() + " имаше " +
                                  inPlace::inLog(GetParam(), place.folder)),
                      1)
                << place.name;
            int asides = 0;
            for (const auto& entry : fs::directory_iterator(path.parent_path()))
                asides +=
                    entry.path().filename().string().starts_with(path.filename().string() + ".damaged-");
            EXPECT_EQ(asides, 1) << place.name;
            EXPECT_TRUE(inPlace::foreignUntouched(GetParam(), path)) << place.name;
            if (!place.remade) continue;
            struct stat st {};
            EXPECT_EQ(lstat(path.c_str(), &st), 0) << place.name;
            EXPECT_TRUE(place.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) << place.name;
        }
    }

    AgentHome home_;
    DesktopUser user_;
};

TEST_P(DamagedStart, EveryLaterStartServesAndSetsAsideWhatWasInTheWay) {
    if (access(DesktopUser::xdotool, X_OK) != 0) GTEST_SKIP() << "no " << DesktopUser::xdotool;
    if (!user_.connected()) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(files::replaceAtomically(home_.dataDir() / "bad-versions.txt", "1.0.5"));
    {
        // A healthy start makes every file, and ends in order.
        const auto started = std::chrono::steady_clock::now();
        AgentProcess agent({"/tray"});
        ASSERT_TRUE(servesSince(started, "healthy"));
        ASSERT_TRUE(eventually([&] { return autostartWritten(); }));
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.waitExit(20s), 0);
    }
    {
        damageAll(withoutAWindow);
        const auto started = std::chrono::steady_clock::now();
        AgentProcess agent({"/tray"});
        ASSERT_TRUE(servesSince(started, "files damaged")) << text::join(home_.messages(), "\n");
        ASSERT_TRUE(eventually([&] { return autostartWritten(); }));
        expectSetAside(withoutAWindow);
        // Without its preferences the test build asks for trust, and waits: the agent is killed.
    }
    {
        ASSERT_TRUE(files::replaceAtomically(home_.preferencesFile(), "skipTrust=true\n"));
        damageAll(withTheAgreement);
        const auto started = std::chrono::steady_clock::now();
        AgentProcess agent({"/tray"});
        // The text has the keyboard first; Tab reaches the box, Space ticks it, Return continues.
        auto agreement = user_.waitForWindow(agreementTitle, {}, serveLimit);
        ASSERT_TRUE(agreement) << text::join(home_.messages(), "\n");
        ASSERT_TRUE(user_.type(*agreement, {"Tab", "space", "Return"}));
        ASSERT_TRUE(servesSince(started, "folders and the agreement record damaged"))
            << text::join(home_.messages(), "\n");
        expectSetAside(withTheAgreement);
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitExit(20s), 0);
        EXPECT_EQ(home_.messages().back(), "Край.");
        EXPECT_EQ(home_.count("ГРЕШКА"), 0) << text::join(home_.messages(), "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedStart, ::testing::ValuesIn(inPlace::every),
                         [](const auto& info) { return inPlace::caseName(info.param); });

} // namespace
} // namespace mscan::testing
