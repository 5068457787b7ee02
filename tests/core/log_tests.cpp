// The event log: its line format, rotation and retention, the tail, a folder it cannot create, and
// many threads at once.

#include "core/log.h"
#include "base/dates.h"
#include "base/text.h"
#include "tests/base/scratch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mscan {
namespace {

using namespace std::chrono_literals;
using scratch::TempDir;

struct Line {
    std::string stamp; // as written, "dd.MM.yyyy HH:mm:ss.SSS"
    long long ms = -1;
    std::string message;
};

bool digitsAt(std::string_view s, std::size_t from, std::size_t count) {
    if (s.size() < from + count) return false;
    return std::all_of(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// One line without its line feed, or nothing when it is not in the log's format.
std::optional<Line> parse(std::string_view line) {
    // dd.MM.yyyy HH:mm:ss.SSS
    static constexpr std::string_view shape = "00.00.0000 00:00:00.000 ";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !digitsAt(line, i, 1) : line[i] != shape[i]) return std::nullopt;
    }
    Line parsed;
    parsed.stamp = std::string(line.substr(0, shape.size() - 1));
    auto rest = line.substr(shape.size());
    auto marker = rest.find(" ms: ");
    if (marker == std::string_view::npos || marker == 0 || !digitsAt(rest, 0, marker)) return std::nullopt;
    std::from_chars(rest.data(), rest.data() + marker, parsed.ms);
    parsed.message = std::string(rest.substr(marker + 5));
    return parsed;
}

// "dd.MM.yyyy HH:mm:ss.SSS" rearranged so that text order is time order.
std::string sortable(std::string_view stamp) {
    return std::string(stamp.substr(6, 4)) + std::string(stamp.substr(3, 2)) +
           std::string(stamp.substr(0, 2)) + std::string(stamp.substr(11));
}

std::string nowStamp() {
    return dates::format(std::chrono::system_clock::now(), dates::logLine, dates::Zone::local);
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    auto content = scratch::readFile(file);
    EXPECT_TRUE(content.empty() || content.ends_with("\n")) << file;
    return text::split(content, "\n", true);
}

std::vector<std::string> rotatedIn(const std::filesystem::path& dir) {
    std::vector<std::string> rotated;
    for (const auto& name : scratch::namesIn(dir)) {
        if (name.starts_with("scan-") && name.ends_with(".log")) rotated.push_back(name);
    }
    return rotated;
}

bool isRotationName(std::string_view name) {
    // scan-yyyyMMdd-HHmmss-SSS.log
    return name.size() == 28 && name.starts_with("scan-") && digitsAt(name, 5, 8) && name[13] == '-' &&
           digitsAt(name, 14, 6) && name[20] == '-' && digitsAt(name, 21, 3) && name.ends_with(".log");
}

class LogTest : public testing::Test {
protected:
    TempDir dir;
    std::filesystem::path logDir = dir / "data" / "log";
};

TEST_F(LogTest, LinesCarryTheLocalTimeAndTheGapSinceTheLineBefore) {
    auto before = nowStamp();
    {
        Log log(logDir);
        EXPECT_EQ(log.file(), logDir / "scan.log");
        EXPECT_TRUE(std::filesystem::is_directory(logDir)) << "the folder is made with its parents";
        log.add("Начало.");
        std::this_thread::sleep_for(30ms); // the gap the second line measures
        log.add("Второ събитие");
    }
    Log again(logDir);
    again.add("След рестарт");
    auto after = nowStamp();

    auto lines = linesOf(logDir / "scan.log");
    ASSERT_EQ(lines.size(), 3u);
    auto first = parse(lines[0]), second = parse(lines[1]), third = parse(lines[2]);
    ASSERT_TRUE(first && second && third) << lines[0] << "\n" << lines[1] << "\n" << lines[2];
    EXPECT_EQ(first->ms, 0);
    EXPECT_EQ(first->message, "Начало.");
    EXPECT_GE(second->ms, 30);
    EXPECT_LT(second->ms, 10000);
    EXPECT_EQ(second->message, "Второ събитие");
    EXPECT_EQ(third->ms, 0) << "the first line of a new Log";
    for (const auto& line : {*first, *second, *third}) {
        EXPECT_LE(sortable(before), sortable(line.stamp));
        EXPECT_LE(sortable(line.stamp), sortable(after));
    }
}

TEST_F(LogTest, AMessageIsAlwaysOneLine) {
    Log log(logDir);
    log.add("ред\r\nслед\nкрай\rтук");
    log.add("");
    log.add("невалиден \xFF байт");
    log.error("сертификат", "няма достъп");
    log.error("обновяване", std::runtime_error("time-out"));
    const auto denied = std::make_error_code(std::errc::permission_denied);
    log.error("папка", denied);
    auto lines = linesOf(logDir / "scan.log");
    ASSERT_EQ(lines.size(), 6u);
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        auto parsed = parse(line);
        ASSERT_TRUE(parsed) << line;
        messages.push_back(parsed->message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"ред  след край тук", "", "невалиден \uFFFD байт",
                                        "ГРЕШКА сертификат: няма достъп", "ГРЕШКА обновяване: time-out",
                                        "ГРЕШКА папка: " + denied.message()}));
    EXPECT_NE(log.tail(1000), "") << "one bad message must not make the whole log unreadable";
}

TEST_F(LogTest, RotatesOnlyStrictlyPastMaxSizeAndStartsTheNewFileWithTheTriggeringLine) {
    std::filesystem::create_directories(logDir);
    std::string full(Log::maxSize - 1, 'x');
    full += '\n';
    scratch::writeFile(logDir / "scan.log", full);
    Log log(logDir);

    log.add("a"); // exactly maxSize before this line: no rotation
    EXPECT_TRUE(rotatedIn(logDir).empty());
    auto grown = scratch::readFile(logDir / "scan.log");
    EXPECT_GT(grown.size(), Log::maxSize);

    auto before = dates::format(std::chrono::system_clock::now(), dates::rotationStamp, dates::Zone::local);
    log.add("b");
    auto after = dates::format(std::chrono::system_clock::now(), dates::rotationStamp, dates::Zone::local);
    auto rotated = rotatedIn(logDir);
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(isRotationName(rotated[0])) << rotated[0];
    auto stamp = rotated[0].substr(5, 19);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(scratch::readFile(logDir / rotated[0]), grown);
    auto lines = linesOf(logDir / "scan.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse(lines[0])->message, "b");
}

TEST_F(LogTest, KeepsTheThirtyNewestRotatedFilesAndNothingElseIsTouched) {
    std::filesystem::create_directories(logDir);
    std::vector<std::string> old;
    for (int i = 0; i < 30; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "scan-202001%02d-120000-000.log", i + 1);
        old.push_back(name);
        scratch::writeFile(logDir / name, "old " + std::to_string(i) + "\n");
    }
    const std::map<std::string, std::string> others = {{"notes.txt", "n"},
                                                       {"scan.log.bak", "b"},
                                                       {"Scan-20000101-000000-000.log", "c"},
                                                       {"scan-20000101-000000-000.txt", "t"},
                                                       {"old-scan-20000101.log", "o"}};
    for (const auto& [name, content] : others)
        scratch::writeFile(logDir / name, content);
    scratch::writeFile(logDir / "scan.log", std::string(Log::maxSize + 1, 'x'));

    Log log(logDir);
    log.add("после");

    auto rotated = rotatedIn(logDir);
    ASSERT_EQ(rotated.size(), 30u);
    EXPECT_EQ(std::count(rotated.begin(), rotated.end(), old[0]), 0) << "the oldest goes";
    for (std::size_t i = 1; i < old.size(); ++i)
        EXPECT_EQ(std::count(rotated.begin(), rotated.end(), old[i]), 1);
    for (const auto& [name, content] : others)
        EXPECT_EQ(scratch::readFile(logDir / name), content) << name;
}

// A second rotation within the same millisecond must not replace the first one's file.
TEST_F(LogTest, ARotationNeverReplacesAnEarlierRotatedFile) {
    std::filesystem::create_directories(logDir);
    std::string content(Log::maxSize + 1, 'r');
    scratch::writeFile(logDir / "scan.log", content);
    // Take every rotation name of the next half second.
    auto now = std::chrono::system_clock::now();
    for (int ms = 0; ms < 500; ++ms) {
        auto stamp =
            dates::format(now + std::chrono::milliseconds(ms), dates::rotationStamp, dates::Zone::local);
        scratch::writeFile(logDir / ("scan-" + stamp + ".log"), "taken");
    }
    Log log(logDir);
    log.add("x");
    bool kept = false;
    for (const auto& name : rotatedIn(logDir))
        kept = kept || scratch::readFile(logDir / name) == content;
    EXPECT_TRUE(kept) << "the rotated log was lost";
}

TEST_F(LogTest, TailCountsUserPerceivedCharacters) {
    Log log(logDir);
    EXPECT_EQ(log.tail(100), "") << "no file yet";

    // 50 characters, some of them two code points, one of them "\r\n".
    std::string fifty;
    for (int i = 0; i < 12; ++i)
        fifty += "е\u0301аб\U0001F44D\U0001F3FD";
    fifty += "\r\n";
    fifty += "\n";
    ASSERT_EQ(text::characterCount(fifty), 50u);
    scratch::writeFile(log.file(), fifty);
    EXPECT_EQ(log.tail(100), fifty);
    EXPECT_EQ(log.tail(50), fifty);
    EXPECT_EQ(log.tail(49), "..." + text::lastCharacters(fifty, 49));

    auto last10 = log.tail(10);
    EXPECT_EQ(text::characterCount(last10), 13u);
    EXPECT_EQ(last10, "...е\u0301аб\U0001F44D\U0001F3FDе\u0301аб\U0001F44D\U0001F3FD\r\n\n");

    scratch::writeFile(log.file(), "ред\n\xC3\n");
    EXPECT_EQ(log.tail(100), "") << "not UTF-8";
}

TEST_F(LogTest, TailOfALogWrittenByAdd) {
    Log log(logDir);
    for (int i = 0; i < 200; ++i)
        log.add("Събитие номер " + std::to_string(i));
    auto tail = log.tail(300);
    ASSERT_TRUE(tail.starts_with("..."));
    EXPECT_EQ(text::characterCount(tail), 303u);
    EXPECT_TRUE(tail.ends_with("ms: Събитие номер 199\n"));
}

TEST_F(LogTest, AFolderThatCannotBeMadeMakesEveryAddANoOp) {
    scratch::writeFile(dir / "file", "not a folder");
    Log log(dir / "file" / "log");
    log.add("нищо");
    log.error("контекст", "описание");
    EXPECT_EQ(log.tail(100), "");
    EXPECT_EQ(scratch::readFile(dir / "file"), "not a folder");

    // A read-only parent.
    auto parent = dir / "readonly";
    std::filesystem::create_directory(parent);
    ASSERT_EQ(chmod(parent.c_str(), 0555), 0);
    int result = scratch::asUnprivileged({parent}, [&] {
        Log inside(parent / "log");
        inside.add("нищо");
        return inside.tail(10).empty() ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(scratch::namesIn(parent).empty());
}

// Eight threads write across a rotation: every line whole, none lost, each thread's lines in its own
// order, one rotation, and 30 rotated files afterwards.
TEST_F(LogTest, ThreadsWritingAcrossARotationLeaveWholeLines) {
    std::filesystem::create_directories(logDir);
    for (int i = 0; i < 30; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "scan-202001%02d-120000-000.log", i + 1);
        scratch::writeFile(logDir / name, "old\n");
    }
    // Some 48 KiB short of a rotation; the threads write about 100 KiB.
    std::string prefill;
    while (prefill.size() < Log::maxSize - 48 * 1024)
        prefill += "prefill\n";
    scratch::writeFile(logDir / "scan.log", prefill);

    constexpr int threads = 8, linesEach = 100;
    const std::string padding(100, '.');
    Log log(logDir);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesEach; ++i)
                log.add("нишка " + std::to_string(t) + " ред " + std::to_string(i) + " " + padding);
        });
    }
    for (auto& w : writers)
        w.join();

    auto rotated = rotatedIn(logDir);
    ASSERT_EQ(rotated.size(), 30u);
    auto newest = rotated.back();
    ASSERT_TRUE(newest > "scan-20200130-120000-000.log") << newest;
    EXPECT_EQ(std::count(rotated.begin(), rotated.end(), "scan-20200101-120000-000.log"), 0);

    auto before = scratch::readFile(logDir / newest);
    ASSERT_TRUE(before.starts_with(prefill));
    auto lines = text::split(before.substr(prefill.size()), "\n", true);
    auto current = linesOf(logDir / "scan.log");
    EXPECT_FALSE(current.empty()) << "the rotation happened before the last line";
    lines.insert(lines.end(), current.begin(), current.end());

    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesEach));
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        auto parsed = parse(line);
        ASSERT_TRUE(parsed) << "torn line: " << line;
        auto fields = text::split(parsed->message, " ");
        ASSERT_EQ(fields.size(), 5u) << line;
        ASSERT_EQ(fields[4], padding) << line;
        int t = std::stoi(fields[1]), i = std::stoi(fields[3]);
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "out of order: " << line;
    }
}

} // namespace
} // namespace mscan

namespace mscan {
namespace {

// A process that has used up its descriptors still logs, and a log file removed meanwhile (by the
// user, by hand) is made again by the next line.
TEST_F(LogTest, LogsWithoutAFreeDescriptorAndAfterItsFileWasRemoved) {
    Log log(logDir);
    log.add("първа");
    pid_t child = fork();
    if (child == 0) {
        rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        log.add("без описател");
        _exit(errno == EMFILE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lines = linesOf(log.file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" ms: без описател")) << lines[1];

    std::filesystem::remove(log.file());
    log.add("отново");
    lines = linesOf(log.file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" ms: отново"));
}

} // namespace
} // namespace mscan
