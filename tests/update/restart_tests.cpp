// A real update of a bundle in a private ~/Applications, on a private session bus: the new
// version is started with "/updated" and either says that it runs, and the old one hands over,
// or stays silent, and is ended and rolled back.

#include "app/bus_update_host.h"
#include "base/files.h"
#include "platform/notifications.h"
#include "platform/qt_main_queue.h"
#include "tests/update/updater_fixture.h"
#include "update/bad_versions.h"
#include "update/bundle_info.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Restart : public testing::UpdaterFixture {
protected:
    Restart() {
        env_.set("MSCAN_FAKE_AGENT_LOG", agentLog().string());
        fs::create_directories(home() / "Applications");
        bundle_ = testing::makeBundle(home() / "Applications", "Scan.app", AppInfo::bundleId(), "1.0.0");
    }
    fs::path agentLog() const { return dir_ / "agent.log"; }
    std::optional<std::string> versionAt(const fs::path& bundle) {
        auto info = readBundleInfo(bundle);
        return info ? info->version : std::nullopt;
    }
    // Runs the Qt loop until `done`, for at most `limit`.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        return done();
    }
    // Runs a manual check in the background with the hooks recorded, and waits for its text.
    std::string checkNow(Updater& updater) {
        updater.beforeRestart = [this] {
            calls.push_back(main_.isCurrent() ? "beforeRestart" : "beforeRestart elsewhere");
        };
        updater.restore = [this] { calls.push_back(main_.isCurrent() ? "restore" : "restore elsewhere"); };
        updater.quitForUpdate = [this] { calls.push_back("quitForUpdate"); };
        std::optional<std::string> answer;
        updater.checkInBackground(true, [&](std::string text) { answer = text; });
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        return answer.value_or("(no answer)");
    }
    // The process ids the fake agent wrote, with its arguments.
    std::vector<std::string> agentStarts() { return text::split(scratch::readFile(agentLog()), "\n", true); }

    QtMainQueue main_;
    Notifications notifications_{AppInfo::bundleId()};
    BusUpdateHost bus_{notifications_, AppInfo::bundleId()};
    fs::path bundle_;
    std::vector<std::string> calls;
};

TEST_F(Restart, TheNewVersionStartsWithUpdatedSaysItRunsAndTheOldOneHandsOver) {
    ASSERT_TRUE(notifications_.connected());
    publish("1.0.1", AppInfo::bundleId(), MSCAN_FAKE_AGENT, "ready");
    auto updater = makeUpdater(bundle_, {}, main_, bus_);

    EXPECT_EQ(checkNow(*updater), "");
    EXPECT_TRUE(pumpUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"beforeRestart", "quitForUpdate"}));
    auto starts = agentStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_THAT(starts[0], ::testing::EndsWith(" /updated"));
    EXPECT_EQ(versionAt(bundle_), "1.0.1");
    EXPECT_EQ(versionAt(bundle_.string() + ".old"), "1.0.0");
    EXPECT_FALSE(fs::exists(bundle_.string() + ".new"));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the work folder stayed";
    // The copy keeps what a bundle needs: links as links, the executable's bits.
    EXPECT_EQ(fs::read_symlink(bundle_ / "Contents" / "news.txt"), "Resources/news.txt");
    EXPECT_EQ(fs::status(bundle_ / "Contents" / "MacOS" / "merivantis-scan").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_THAT(scratch::readFile(log_.file()), HasSubstr("Обновяване от версия 1.0.0 на 1.0.1."));
    EXPECT_TRUE(BadVersions::all().empty());

    // The next start (of the new version) clears the previous one away.
    auto next = makeUpdater(bundle_, {}, main_, bus_);
    next->start();
    EXPECT_FALSE(fs::exists(bundle_.string() + ".old"));
    EXPECT_EQ(versionAt(bundle_), "1.0.1");
}

TEST_F(Restart, ANewVersionThatNeverSaysItRunsIsEndedRolledBackAndNeverTakenAgain) {
    ASSERT_TRUE(notifications_.connected());
    publish("1.0.1", AppInfo::bundleId(), MSCAN_FAKE_AGENT, "silent");
    UpdaterTimings timings;
    timings.ready = std::chrono::milliseconds(2000);
    auto updater = makeUpdater(bundle_, timings, main_, bus_);

    EXPECT_EQ(checkNow(*updater),
              "Новата версия 1.0.1 не тръгна на този компютър. Продължава да работи версия 1.0.0.");
    EXPECT_EQ(calls, (std::vector<std::string>{"beforeRestart", "restore"}));
    EXPECT_EQ(versionAt(bundle_), "1.0.0");
    EXPECT_FALSE(fs::exists(bundle_.string() + ".old"));
    EXPECT_FALSE(fs::exists(bundle_.string() + ".new"));
    EXPECT_EQ(BadVersions::all(), (std::vector<std::string>{"1.0.1"}));
    auto log = scratch::readFile(log_.file());
    EXPECT_THAT(log, HasSubstr("Обновяване от версия 1.0.0 на 1.0.1."));
    EXPECT_THAT(log, HasSubstr("Версия 1.0.1 не тръгна. Върната е версия 1.0.0."));

    // The silent new version was ended: its process is gone (or only waits to be reaped).
    auto starts = agentStarts();
    ASSERT_EQ(starts.size(), 1u);
    const int pid = std::stoi(starts[0]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1) << "the new version still runs";
        close(pidfd);
    }

    const auto asked = requestsFor("MerivantisScanMac.zip");
    EXPECT_EQ(updater->check(true),
              "Версия 1.0.1 не тръгна на този компютър. Изпратете данните от \"Диагностика\" на " +
                  std::string(AppInfo::supportAddress) + ".");
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), asked);
}

} // namespace
} // namespace mscan
