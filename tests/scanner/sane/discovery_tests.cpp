// Discovery through the probe helper, with SANE's test backend beside three that misbehave while
// they list (one hangs, one crashes its process, one answers only once the test lets it) and one
// that opens only the devices it has listed in the same process.

#include "base/run_loop.h"
#include "scanner/sane/sane_browser.h"
#include "tests/fakes/child_processes.h"
#include "tests/fakes/sane_test_backend.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto eventWait = 30s; // an upper bound only: every wait ends on its event

struct Found final : DeviceBrowserDelegate {
    std::vector<std::string> added, removed;
    int enumerated = 0;
    std::vector<std::string> addedWhenEnumerated;

    static std::string nameOf(const std::shared_ptr<ScannerDevice>& device) {
        return static_cast<SaneDevice&>(*device).saneName();
    }
    void didAddDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& d, bool) override {
        added.push_back(nameOf(d));
    }
    void didRemoveDevice(DeviceBrowser&, const std::shared_ptr<ScannerDevice>& d, bool) override {
        removed.push_back(nameOf(d));
    }
    void deviceBrowserDidEnumerateLocalDevices(DeviceBrowser&) override {
        if (enumerated++ == 0) addedWhenEnumerated = added;
    }
    bool has(const std::string& name) const { return std::count(added.begin(), added.end(), name) > 0; }
};

struct Session final : ScannerDeviceDelegate {
    int opened = 0, closed = 0;
    OptionalError openError;
    void deviceDidOpenSession(ScannerDevice&, const OptionalError& error) override {
        ++opened;
        openError = error;
    }
    void deviceDidCloseSession(ScannerDevice&, const OptionalError&) override { ++closed; }
};

// The probe helpers whose parent is this process, with their arguments.
std::map<pid_t, std::vector<std::string>> children() {
    return testing::childProcesses("merivantis-scan-probe");
}

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mscan::testing::keepTestBackendLoaded();
        fs::create_directories(folder());
        // The shared helper goes through them in this order: the test backend comes last.
        std::ofstream(folder() / "dll.conf") << "hang\nlate\ncrash\ntest\nknown\n";
        testDevices(2);
        ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0);
        setenv("SANE_CONFIG_DIR", folder().c_str(), 1);
        setenv("MSCAN_LATE_FIFO", fifo().c_str(), 1);
        setenv("MSCAN_LATE_COUNT", (folder() / "late.count").c_str(), 1);
        const char* libraries = getenv("LD_LIBRARY_PATH");
        std::string path =
            std::string(MSCAN_FAKE_BACKEND_DIR) + (libraries ? std::string(":") + libraries : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(folder()); }
    static const fs::path& folder() {
        static const fs::path path =
            fs::temp_directory_path() / ("mscan-discovery-" + std::to_string(getpid()));
        return path;
    }
    static fs::path fifo() { return folder() / "late.fifo"; }
    static void testDevices(int count) {
        std::ofstream(folder() / "test.conf") << "number_of_devices " << count << "\n";
    }
    static void lateDevices(int count) { std::ofstream(folder() / "late.count") << count << "\n"; }

    void SetUp() override {
        lateDevices(1);
        settings.rescanInterval = 50ms;
        settings.sharedProbeLimit = 500ms;
        settings.ownProbeLimit = 10min; // the hanging backend's helper stays until the test ends it
        settings.probeHelper = MSCAN_PROBE_HELPER;
        settings.sessionHelper = MSCAN_SESSION_HELPER;
        startBrowser();
    }
    void startBrowser() {
        browser.reset();
        found = {};
        browser = std::make_unique<SaneBrowser>(loop, settings);
        browser->setDelegate(&found);
        browser->start();
    }
    void TearDown() override {
        browser.reset();
        if (lateWriter >= 0) close(lateWriter);
    }
    // From now on the late backend answers at once.
    void letLateAnswer() { lateWriter = open(fifo().c_str(), O_RDWR); }
    // ... and from now on it does not answer again.
    void stopLateAnswering() {
        close(lateWriter);
        lateWriter = -1;
    }
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, eventWait); }

    RunLoop loop;
    SaneSettings settings;
    Found found;
    std::unique_ptr<SaneBrowser> browser;
    int lateWriter = -1;
};

TEST_F(Discovery, ABackendThatHangsCrashesOrAnswersLateHoldsBackOnlyItsOwnDevices) {
    ASSERT_TRUE(runUntil([&] { return found.enumerated > 0; }));
    EXPECT_EQ(found.addedWhenEnumerated, (std::vector<std::string>{"test:0", "test:1", "known:known-0"}));
    EXPECT_FALSE(found.has("late:late-0"));

    letLateAnswer();
    ASSERT_TRUE(runUntil([&] { return found.has("late:late-0"); }));
    auto devices = browser->devices();
    auto late = std::find_if(devices.begin(), devices.end(),
                             [](const auto& d) { return Found::nameOf(d) == "late:late-0"; });
    ASSERT_NE(late, devices.end());
    EXPECT_EQ((*late)->name(), "Late Backend");
    EXPECT_TRUE(found.removed.empty());
}

TEST_F(Discovery, ADeviceGoesOnlyWhenItsOwnBackendListsWithoutIt) {
    settings.ownProbeLimit = 500ms;
    startBrowser();
    lateDevices(2);
    letLateAnswer();
    ASSERT_TRUE(runUntil([&] { return found.has("late:late-1") && found.has("test:1"); }));

    lateDevices(1);
    ASSERT_TRUE(runUntil([&] { return !found.removed.empty(); }));
    EXPECT_EQ(found.removed, (std::vector<std::string>{"late:late-1"}));

    // From now on the late backend does not answer: its own helper runs out of time, again and
    // again, and what it listed last stays.
    stopLateAnswering();
    std::set<pid_t> lateHelpers;
    ASSERT_TRUE(runUntil([&] {
        for (const auto& [pid, arguments] : children()) {
            if (arguments == std::vector<std::string>{"late"}) lateHelpers.insert(pid);
        }
        return lateHelpers.size() >= 2;
    }));
    EXPECT_EQ(found.removed, (std::vector<std::string>{"late:late-1"}));
    std::vector<std::string> names;
    for (const auto& device : browser->devices())
        names.push_back(Found::nameOf(device));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"known:known-0", "late:late-0", "test:0", "test:1"}));
}

TEST_F(Discovery, WhenTheUsbDevicesChangeEveryBackendLooksAfresh) {
    // The test backend reads how many devices it has only when it starts.
    fs::create_directories(folder() / "usb");
    settings.usbDevices = folder() / "usb";
    startBrowser();
    ASSERT_TRUE(runUntil([&] { return found.has("test:1"); }));
    testDevices(1);
    std::ofstream(folder() / "usb" / "1-1");
    ASSERT_TRUE(runUntil([&] { return !found.removed.empty(); }));
    testDevices(2);
    EXPECT_EQ(found.removed, (std::vector<std::string>{"test:1"}));
}

TEST_F(Discovery, ADeviceItsBackendOpensOnlyOnceListedStillOpens) {
    ASSERT_TRUE(runUntil([&] { return found.has("known:known-0"); }));
    auto devices = browser->devices();
    auto known = *std::find_if(devices.begin(), devices.end(),
                               [](const auto& d) { return Found::nameOf(d) == "known:known-0"; });
    Session session;
    known->setDelegate(&session);
    known->requestOpenSession();
    ASSERT_TRUE(runUntil([&] { return session.opened > 0; }));
    EXPECT_FALSE(session.openError) << session.openError->description;
    EXPECT_EQ(known->availableFunctionalUnitTypes(),
              std::vector<FunctionalUnitType>{FunctionalUnitType::flatbed});
}

TEST_F(Discovery, NoHelperRunsWhileASessionIsOpenAndNoneIsLeftBehind) {
    ASSERT_TRUE(runUntil([&] { return found.enumerated > 0; }));
    // The hanging backend's own helper is still at it.
    ASSERT_FALSE(children().empty());

    Session session;
    auto device = browser->devices().front();
    device->setDelegate(&session);
    device->requestOpenSession();
    ASSERT_TRUE(runUntil([&] { return session.opened > 0; }));
    ASSERT_FALSE(session.openError) << session.openError->description;
    EXPECT_TRUE(children().empty());
    // Passes keep coming due while the session is open; none starts a helper.
    loop.runUntil([] { return false; }, 300ms);
    EXPECT_TRUE(children().empty());

    device->requestCloseSession();
    ASSERT_TRUE(runUntil([&] { return session.closed > 0 && !children().empty(); }));

    browser.reset();
    EXPECT_TRUE(children().empty());
}

} // namespace
} // namespace mscan
