/*
 * Posts notifications from a worker thread, from dbus-send and from a second process, and checks
 * which observers run, in what order and on which thread. Callbacks record into a Seen, and
 * QTest::qWaitFor turns the event loop until the expected records are there, so each test must
 * wait before it reads them.
 */
#include "base/process.h"
#include "platform/notifications.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace mscan {
namespace {

// Each test its own application id, so that tests sharing a bus do not hear each other.
std::string freshId() {
    static int count = 0;
    return "test.mscan.Notify" + std::to_string(++count);
}

// The returned callback holds a pointer to this object, so a Seen must stay in place while its
// callbacks can run. There is no lock, as recording and reading both belong on the main thread;
// allOnMain stays false after a single call from elsewhere.
struct Seen {
    std::vector<std::string> names;
    bool allOnMain = true;
    Notifications::Observer recorder(std::string name) {
        return [this, name] {
            allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
            names.push_back(name);
        };
    }
};

TEST(Notifications, ReachOnlyTheirOwnObserversOnTheMainThread) {
    std::string id = freshId();
    Notifications notifications(id);
    ASSERT_TRUE(notifications.connected());
    Seen seen;
    notifications.observe(id + ".show", seen.recorder("show"));
    notifications.observe(id + ".ready", seen.recorder("ready"));
    // One post runs both ".show" observers, in the order they were registered. The three posts
    // thus give 0 (".other") + 2 (".show") + 1 (".ready") = 3 records.
    notifications.observe(id + ".show", seen.recorder("show again"));
    // Posted from a worker, as the updater does.
    std::thread worker([&] {
        EXPECT_TRUE(notifications.post(id + ".other"));
        EXPECT_TRUE(notifications.post(id + ".show"));
        EXPECT_TRUE(notifications.post(id + ".ready"));
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.names.size() == 3; }, 5000));
    EXPECT_EQ(seen.names, (std::vector<std::string>{"show", "show again", "ready"}));
    EXPECT_TRUE(seen.allOnMain);
}

TEST(Notifications, StoppedObserversHearNothingMore) {
    std::string id = freshId();
    Notifications notifications(id);
    Seen seen;
    auto stopped = notifications.observe(id + ".ready", seen.recorder("stopped"));
    // The second observer proves that delivery took place: the stopped one was registered earlier,
    // so it would have been recorded ahead of "kept".
    notifications.observe(id + ".ready", seen.recorder("kept"));
    notifications.stopObserving(stopped);
    notifications.post(id + ".ready");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.names.empty(); }, 5000));
    EXPECT_EQ(seen.names, std::vector<std::string>{"kept"});
}

TEST(Notifications, ArriveFromOtherProcessesInTheWireForm) {
    std::string id = freshId();
    Notifications notifications(id);
    Seen seen;
    notifications.observe(id + ".show", seen.recorder("show"));
    // The form a test tool uses; a signal of another interface or member is not ours.
    auto other = process::run("/usr/bin/dbus-send",
                              {"--session", "--type=signal", "/", id + "x.Notify", "string:" + id + ".show"});
    // dbus-send splits the signal name at its last dot: the id is the interface, "Notify" the
    // member, and the string argument carries the notification's full name. The "x" above changes
    // the interface alone.
    auto sent = process::run("/usr/bin/dbus-send",
                             {"--session", "--type=signal", "/", id + ".Notify", "string:" + id + ".show"});
    ASSERT_EQ(other.exitStatus, 0) << other.output;
    ASSERT_EQ(sent.exitStatus, 0) << sent.output;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.names.empty(); }, 5000));
    EXPECT_EQ(seen.names.size(), 1u);
}

TEST(Notifications, SurviveTheExitOfAProcessThatPostsAndEndsAtOnce) {
    // A second instance posts ".show" and exits in the same breath.
    std::string id = freshId();
    Notifications notifications(id);
    Seen seen;
    notifications.observe(id + ".show", seen.recorder("show"));
    QProcess second;
    second.start(QCoreApplication::applicationFilePath(),
                 {"--helper", "post", QString::fromStdString(id), QString::fromStdString(id + ".show")});
    // The helper leaves through _Exit, which runs no destructors, so the message must be on its
    // way before post returns. Exit code 0 means that post returned true.
    ASSERT_TRUE(second.waitForFinished(10000));
    ASSERT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.names.empty(); }, 5000));
}

} // namespace
} // namespace mscan
