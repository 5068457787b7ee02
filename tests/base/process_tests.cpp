// Child processes: status, the shared output pipe, environment, verbatim arguments, time limits,
// detached starts, and children that their owner talks to and lets go.

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tests/base/scratch.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs small real programs through the process functions and judges them by exit status, captured
// output and timing. Most tests go through a shell helper that runs a script to its end and
// returns the collected result; the later ones start a child that runs on, either detached and
// reporting through a FIFO, or held by an owner that writes to it and reads from it. Where
// something could block for good, the order of steps matters: input is closed before output is
// drained, and a waiting FIFO reader is released before the test gives up.
const std::filesystem::path sh = "/bin/sh";

process::Result shell(const std::string& script, const process::Options& options = {}) {
    // The script is one argument to -c, so the shell is the sole interpreter of its quotes and
    // spaces.
    return process::run(sh, {"-c", script}, options);
}

TEST(Process, ReportsTheExitStatusAndTheEndingSignal) {
    auto ok = shell("exit 0");
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_FALSE(ok.timedOut);
    EXPECT_EQ(shell("exit 3").exitStatus, 3);
    // $$ is the shell's own pid. An ending by signal is reported as 128 plus its number, as shells
    // do: SIGTERM is 15, so 143.
    EXPECT_EQ(shell("kill -TERM $$").exitStatus, 128 + SIGTERM);
}

TEST(Process, BothStreamsShareOnePipeInTheOrderWritten) {
    auto r = shell("echo one; echo two >&2; echo three; echo four >&2");
    // Two separate pipes would lose the order between the streams; with one, the kernel keeps the
    // bytes in the order written.
    EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
}

TEST(Process, ATalkativeChildIsReadWhileItRuns) {
    // Several times what a pipe holds, on both streams.
    auto r = shell("head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2");
    EXPECT_EQ(r.exitStatus, 0);
    // A parent that waited for the exit before reading would deadlock, as the child blocks once
    // the pipe is full.
    EXPECT_EQ(r.output.size(), 4000000u);
}

TEST(Process, AMissingExecutableIsNotStarted) {
    auto r = process::run("/nonexistent/openssl", {"version"});
    // A program that cannot be executed is told apart from one that ran and failed, so callers
    // must look at started before the exit status.
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
    std::string error;
    EXPECT_FALSE(process::startDetached("/nonexistent/app", {}, &error));
    EXPECT_FALSE(error.empty());
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
    // The first argument is printf's format, which printf reuses for each argument that follows.
    // Each thus comes back as itself plus "|" and a newline, and the empty one shows as a bare
    // "|".
    std::vector<std::string> arguments = {"%s|\n", "two words",   "'single'",   "\"double\"",
                                          "$HOME", "*",           "; rm -rf /", "`id`",
                                          "",      "back\\slash", "Сканиране"};
    auto r = process::run("/usr/bin/printf", arguments);
    std::string expected;
    // Starts at 1 because the format itself is not printed.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        expected += arguments[i] + "|\n";
    EXPECT_EQ(r.output, expected);
}

TEST(Process, EnvironmentIsMergedAndUnset) {
    setenv("MSCAN_TEST_KEPT", "kept", 1);
    setenv("MSCAN_TEST_REPLACED", "old", 1);
    setenv("MSCAN_TEST_REMOVED", "gone", 1);
    process::Options options;
    // An added name overrides an inherited one. The value "a=b" checks that an "=" in it survives.
    options.environment = {{"MSCAN_TEST_REPLACED", "new value"}, {"MSCAN_TEST_ADDED", "a=b"}};
    // Unsetting a name that does not exist has to be harmless.
    options.unset = {"MSCAN_TEST_REMOVED", "MSCAN_TEST_NEVER_SET"};
    auto r = process::run("/usr/bin/env", {}, options);
    // Cleared straight after the run, so that later tests in this process do not inherit them.
    unsetenv("MSCAN_TEST_KEPT");
    unsetenv("MSCAN_TEST_REPLACED");
    unsetenv("MSCAN_TEST_REMOVED");

    std::map<std::string, std::string> seen;
    for (const auto& line : text::split(r.output, "\n", true)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Indexing a map adds an empty string for a missing name, so a lost variable fails the
    // comparison. Absence is checked with count for that reason.
    EXPECT_EQ(seen["MSCAN_TEST_KEPT"], "kept");
    EXPECT_EQ(seen["MSCAN_TEST_REPLACED"], "new value");
    EXPECT_EQ(seen["MSCAN_TEST_ADDED"], "a=b");
    EXPECT_EQ(seen.count("MSCAN_TEST_REMOVED"), 0u);
    EXPECT_EQ(seen.count("PATH"), std::getenv("PATH") ? 1u : 0u);
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
    scratch::TempDir dir;
    process::Options options;
    options.workingDirectory = dir.path();
    auto r = process::run("/bin/pwd", {}, options);
    // pwd prints the path with links resolved, and the scratch folder may be reached through one,
    // hence canonical.
    EXPECT_EQ(r.output, std::filesystem::canonical(dir.path()).string() + "\n");

    options.workingDirectory = dir / "missing";
    // A missing working folder stops the start; the program must not run in the parent's folder
    // instead.
    EXPECT_FALSE(process::run("/bin/pwd", {}, options).started);
}

TEST(Process, TheChildKeepsOnlyItsStandardStreams) {
    scratch::TempDir dir;
    // A descriptor opened elsewhere in the program without close-on-exec.
    UniqueFd held(::open((dir / "held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    // Above the numbers the child's own descriptors take.
    UniqueFd leaky(::fcntl(held.get(), F_DUPFD, 50));
    ASSERT_TRUE(leaky);
    // F_DUPFD gives a copy without close-on-exec. Checking it makes sure there really is a
    // descriptor that a plain exec would pass on.
    ASSERT_EQ(::fcntl(leaky.get(), F_GETFD) & FD_CLOEXEC, 0);
    auto r = shell("ls /proc/self/fd");
    auto fds = text::split(r.output, "\n", true);
    // 0, 1, 2 and the descriptor ls opens to list the folder.
    EXPECT_LE(fds.size(), 4u) << r.output;
    EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaky.get())), fds.end()) << r.output;
}

struct Limit {
    const char* name;
    std::string script;
};

// GoogleTest finds this by argument type and prints the name in its messages; without it the
// parameter would appear as raw bytes.
void PrintTo(const Limit& c, std::ostream* os) {
    *os << c.name;
}

class TimeLimit : public testing::TestWithParam<Limit> {};

TEST_P(TimeLimit, KillsAChildThatRunsTooLong) {
    process::Options options;
    options.timeout = 200ms;
    auto start = Clock::now();
    auto r = shell(GetParam().script, options);
    auto took = Clock::now() - start;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    // SIGKILL is 9, so the status is 137.
    EXPECT_EQ(r.exitStatus, 128 + SIGKILL);
    EXPECT_GE(took, 200ms);
    // Well below the 30 seconds that the sleeping scripts take, so a child that ended by itself
    // could not pass for one that was killed.
    EXPECT_LT(took, 10s);
}

// The scripts use exec so that the long-running program takes over the shell's own pid. Without
// it, killing the shell could leave a sleep behind that still holds the pipe open. "yes" covers
// the case where there is constantly something to read, which must not keep the limit from being
// checked.
INSTANTIATE_TEST_SUITE_P(Process, TimeLimit,
                         testing::Values(Limit{"Silent", "exec sleep 30"},
                                         Limit{"WritingAllTheTime", "exec yes"},
                                         // It closes its output and runs on: the limit still holds.
                                         Limit{"ClosedItsOutput", "exec >/dev/null 2>&1; exec sleep 30"}),
                         [](const testing::TestParamInfo<Limit>& info) {
                             return std::string(info.param.name);
                         });

TEST(Process, AChildWithinItsTimeIsNotTouched) {
    process::Options options;
    options.timeout = 10s;
    auto r = shell("echo done; exit 4", options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.output, "done\n");
}

TEST(Process, StartDetachedRunsInASessionOfItsOwn) {
    scratch::TempDir dir;
    auto fifo = dir / "report";
    // The FIFO must exist before the child starts, or the shell's redirection would create an
    // ordinary file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The child reports its pid and session through the FIFO; opening it blocks until it writes.
    auto report = std::async(std::launch::async, [&] { return scratch::readFile(fifo); });
    std::string error;
    process::Options options;
    options.environment = {{"MSCAN_REPORT", fifo.string()}};
    // After the script, "sh" becomes $0 and "/updated" becomes $1. Field 6 of /proc/PID/stat is
    // the session id; counting by spaces works because the program name in field 2, "(sh)", has
    // none.
    ASSERT_TRUE(process::startDetached(
        sh, {"-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) \"$1\" > \"$MSCAN_REPORT\"", "sh", "/updated"},
        &error, options))
        << error;
    // Bounded, because a child that does not write would leave the reader blocked in its open, and
    // the future's destructor would then wait for it without end.
    if (report.wait_for(10s) != std::future_status::ready) {
        UniqueFd unblock(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // let the reader go
        FAIL() << "the detached child did not report";
    }
    auto fields = text::split(text::trimWhitespaceAndNewlines(report.get()), " ");
    ASSERT_EQ(fields.size(), 3u);
    // A process whose session id equals its pid is the leader of that session.
    EXPECT_EQ(fields[0], fields[1]) << "the child leads its own session";
    EXPECT_NE(fields[1], std::to_string(getsid(0)));
    EXPECT_EQ(fields[2], "/updated");
}

// Reads what `child` writes until its output ends.
std::string outputOf(process::Child& child) {
    std::string output;
    char buffer[256];
    // read gives 0 once all writers have closed the pipe and a negative number on failure; both
    // end the loop. The length is passed to append, so zero bytes are kept.
    for (ssize_t n; (n = read(child.output(), buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    return output;
}

TEST(Process, AChildReadsWhatItIsSentAndAWriteToOneThatHasGoneFailsWithoutASignal) {
    process::Options options;
    options.input = true;
    auto child = process::Child::start("/bin/cat", {}, options);
    ASSERT_TRUE(child);
    // 13 bytes fit in the pipe, so sending them all before reading anything cannot block.
    ASSERT_TRUE(child->send("first\nsecond\n"));
    // cat runs until its input ends. Without this, outputOf would wait for an end of output that
    // does not come.
    child->closeInput();
    EXPECT_EQ(outputOf(*child), "first\nsecond\n");
    EXPECT_EQ(child->wait(), 0);

    auto gone = process::Child::start("/bin/true", {}, options);
    ASSERT_TRUE(gone);
    // The child has to be gone first: while it still holds the reading end, the pipe would accept
    // the text and send would succeed.
    ASSERT_TRUE(gone->waitUntil(Clock::now() + 30s));
    // A SIGPIPE would end this test's process here.
    EXPECT_FALSE(gone->send("nobody reads this\n"));
}

TEST(Process, AChildStillRunningGoesWithItsOwner) {
    // Declared outside the block, as the number is needed after the child object has been
    // destroyed.
    pid_t pid = 0;
    {
        auto child = process::Child::start(sh, {"-c", "echo $$; exec sleep 600"});
        ASSERT_TRUE(child);
        char buffer[32] = {};
        // One byte is held back so that the zero-filled buffer stays terminated for atoi. The pid
        // read here remains right after exec, which keeps it.
        ASSERT_GT(read(child->output(), buffer, sizeof buffer - 1), 0);
        pid = static_cast<pid_t>(std::atoi(buffer));
        // atoi gives 0 for text that is no number, and kill with pid 0 addresses the test's own
        // process group, which would make the last check meaningless.
        ASSERT_GT(pid, 1);
        EXPECT_FALSE(child->hasEnded());
    }
    // Killed and reaped: no such process any more, not even a zombie.
    EXPECT_NE(::kill(pid, 0), 0);
}

} // namespace
} // namespace mscan
