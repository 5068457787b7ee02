#include "platform/instances.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mscan {
namespace {

std::string freshId() {
    static int count = 0;
    return "test.mscan.Instance" + std::to_string(++count);
}

// A second instance of the application, queued for `id`; ends with the test.
class SecondInstance {
public:
    explicit SecondInstance(const std::string& id) {
        process_.start(QCoreApplication::applicationFilePath(),
                       {"--helper", "join", QString::fromStdString(id)});
        if (!process_.waitForReadyRead(10000)) return;
        QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("joined ")) ahead_ = line.mid(7).toInt();
    }
    ~SecondInstance() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
    // The pid of the instance it found ahead of itself, 0 for none; -1 until it has joined.
    int ahead() const { return ahead_; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    int ahead_ = -1;
};

TEST(Instances, ListEveryJoinedProcessWithItsPidInQueueOrder) {
    std::string id = freshId();
    Instances instances(id);
    EXPECT_TRUE(instances.running().empty());
    ASSERT_TRUE(instances.join());
    SecondInstance second(id);
    ASSERT_GE(second.ahead(), 0) << "the second instance did not join";
    // The second one hands over to this one, which was there first; this one has nobody ahead.
    EXPECT_EQ(second.ahead(), getpid());
    EXPECT_FALSE(instances.ahead().has_value());

    auto running = instances.running();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].pid, getpid());
    EXPECT_EQ(running[1].pid, second.pid());
    auto others = instances.others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].pid, second.pid());
}

TEST(Instances, ProcessThatHasNotJoinedSeesEveryRunningOne) {
    // "/updated" and "/moved" starts skip the check; a plain start asks before it queues.
    std::string id = freshId();
    SecondInstance running(id);
    ASSERT_EQ(running.ahead(), 0);
    Instances instances(id);
    auto ahead = instances.ahead();
    ASSERT_TRUE(ahead.has_value());
    EXPECT_EQ(ahead->pid, running.pid());
}

TEST(Instances, ForceEndKillsTheOtherProcessAndItLeavesTheList) {
    std::string id = freshId();
    Instances instances(id);
    ASSERT_TRUE(instances.join());
    SecondInstance second(id);
    ASSERT_GE(second.ahead(), 0);
    auto others = instances.others();
    ASSERT_EQ(others.size(), 1u);
    ASSERT_TRUE(Instances::forceEnd(others[0], std::chrono::seconds(5)));
    // Gone on return: nothing is left of it but the exit status its parent has not read yet.
    std::ifstream stat("/proc/" + std::to_string(others[0].pid) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    EXPECT_TRUE(!stat || state == "Z") << state;
    ASSERT_TRUE(second.process().waitForFinished(5000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::CrashExit);
    // The bus drops the name when it sees the connection close.
    EXPECT_TRUE(QTest::qWaitFor([&] { return instances.others().empty(); }, 5000));
    EXPECT_EQ(instances.running().size(), 1u);
}

TEST(Instances, ForceEndRefusesThisProcessAndGroupPids) {
    for (pid_t pid : {getpid(), pid_t(0), pid_t(-1), pid_t(1)}) {
        EXPECT_FALSE(Instances::forceEnd({":1.1", pid})) << pid;
    }
}

} // namespace
} // namespace mscan
