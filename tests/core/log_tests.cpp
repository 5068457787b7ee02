// The event log: its line format and escapes, lines after a torn last line (also on a file system
// that runs full), rotation and retention, the tail, a folder it cannot create, and many threads at
// once.

#include "base/dates.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/log.h"
#include "tests/base/scratch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mscan {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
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

// The lines of a log file; a blank one among them (a line end written where none was due) fails
// the test.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
    auto content = scratch::readFile(file);
    EXPECT_TRUE(content.empty() || content.ends_with("\n")) << file;
    auto lines = text::split(content, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 0) << "a blank line in " << file;
    return lines;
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

struct Escape {
    std::string name;
    std::string message;
    std::string written;
    friend void PrintTo(const Escape& escape, std::ostream* out) { *out << escape.name; }
};

class LogEscapes : public testing::TestWithParam<Escape> {
protected:
    TempDir dir;
};

// What a message becomes in its line, read back from the file and through tail().
TEST_P(LogEscapes, MessageIsWrittenAsAReaderShouldSeeIt) {
    Log log(dir / "log");
    log.add(GetParam().message);
    auto lines = linesOf(log.file());
    ASSERT_EQ(lines.size(), 1u);
    auto parsed = parse(lines[0]);
    ASSERT_TRUE(parsed) << lines[0];
    EXPECT_EQ(parsed->message, GetParam().written);
    EXPECT_EQ(log.tail(1000), lines[0] + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Characters, LogEscapes,
    testing::Values(Escape{"Escape", "\x1b[2J\x1b[31mчервено", "\\u001b[2J\\u001b[31mчервено"},
                    Escape{"BellAndBackspace", "звън\a\b", "звън\\u0007\\u0008"},
                    Escape{"Nul", "пре\0след"s, "пре\\u0000след"},
                    Escape{"OtherC0Controls", "\x01\v\f\x1f", "\\u0001\\u000b\\u000c\\u001f"},
                    Escape{"Delete", "~\x7f", "~\\u007f"},
                    Escape{"C1Controls", "\u0080\u0085\u009b\u009f", "\\u0080\\u0085\\u009b\\u009f"},
                    Escape{"RightToLeftOverride", "снимка\u202egpj.exe", "снимка\\u202egpj.exe"},
                    Escape{"BidiFormatting",
                           "\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
                           "\\u200e\\u200f\\u061c\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
                    Escape{"TabStaysAndLineEndsBecomeSpaces", "а\tб\r\nв\rг\nд", "а\tб  в г д"},
                    // Next to the escaped ranges: no-break space, Arabic semicolon, zero-width joiner,
                    // hyphen, narrow no-break space, U+2065 and U+206A, a combining accent and an emoji.
                    Escape{"NeighboursStayAsTheyAre",
                           "\u00a0\u061b\u200d\u2010\u202f\u2065\u206aе\u0301\U0001F44D",
                           "\u00a0\u061b\u200d\u2010\u202f\u2065\u206aе\u0301\U0001F44D"},
                    Escape{"BackslashStaysAsItIs", "C:\\път\\u001b\\", "C:\\път\\u001b\\"},
                    // An overlong ESC is no ESC, and a cut sequence does not swallow the ESC after it.
                    Escape{"InvalidUtf8BecomesReplacementCharacters", "\xC0\x9B|\xC2\x1b|\xff",
                           "\uFFFD\uFFFD|\uFFFD\\u001b|\uFFFD"}),
    [](const testing::TestParamInfo<Escape>& info) { return info.param.name; });

// A last line without its line end (left by a full disk, a kill or another writer) is ended before
// the next line: before the first line of a new Log and between two lines of one Log.
TEST_F(LogTest, ALineBeginsOnALineOfItsOwnAfterATornLastLine) {
    std::filesystem::create_directories(logDir);
    const std::string torn = "03.02.2026 14:05:09.123 15 ms: Отказана зая";
    scratch::writeFile(logDir / "scan.log", torn);
    Log log(logDir);
    log.add("след прекъсване");
    log.add("следващ");
    const std::string foreign = "чужд откъс";
    {
        UniqueFd other(::open(log.file().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::write(other.get(), foreign.data(), foreign.size()), static_cast<ssize_t>(foreign.size()));
    }
    log.add("пак на свой ред");

    auto lines = linesOf(log.file());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], torn);
    EXPECT_EQ(lines[3], foreign);
    std::vector<std::string> messages;
    for (std::size_t i : {1, 2, 4}) {
        auto parsed = parse(lines[i]);
        ASSERT_TRUE(parsed) << lines[i];
        messages.push_back(parsed->message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"след прекъсване", "следващ", "пак на свой ред"}));
    EXPECT_EQ(log.tail(1000), scratch::readFile(log.file()));
}

// A log file that may be written but not read (its mode changed by hand) still gets its lines.
TEST_F(LogTest, AFileThatCannotBeReadStillGetsItsLines) {
    std::filesystem::create_directories(logDir);
    scratch::writeFile(logDir / "scan.log", "стар ред\n");
    ASSERT_EQ(chmod((logDir / "scan.log").c_str(), 0200), 0);
    int result = scratch::asUnprivileged({logDir, logDir / "scan.log"}, [&] {
        Log log(logDir);
        log.add("само за запис");
        return 0;
    });
    ASSERT_EQ(result, 0);
    auto lines = linesOf(logDir / "scan.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" ms: само за запис")) << lines[1];
}

constexpr int notPermittedHere = 77;

// Runs `body` in a child process with a tmpfs of `bytes` mounted on `at`, in a mount namespace of
// the child's own, so that nothing outside the child sees the mount and it goes with the child.
// Returns what `body` returned (below 77), or `notPermittedHere` with the reason in `whyNot`.
int onPrivateTmpfs(const std::filesystem::path& at, std::size_t bytes, const std::function<int()>& body,
                   std::string* whyNot) {
    std::filesystem::create_directories(at);
    auto reasonFile = at.parent_path() / (at.filename().string() + ".why-not");
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        auto refuse = [&](const char* step) {
            scratch::writeFile(reasonFile, std::string(step) + ": " + std::strerror(errno));
            _exit(notPermittedHere);
        };
        if (::unshare(CLONE_NEWNS) != 0) refuse("unshare -m");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private mounts");
        auto options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            refuse("mount tmpfs");
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == notPermittedHere) *whyNot = scratch::readFile(reasonFile);
    return WEXITSTATUS(status);
}

// On a real file system that runs full, a line is cut part-way: what stays of it is whole
// characters, a line written while the disk is still full leaves no scrap of itself, and once there
// is space again the next line stands on a line of its own.
TEST_F(LogTest, ALineCutShortByAFullDiskLeavesTheNextLineOnItsOwn) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The first line of a new Log has a header of known length ("... 0 ms: "). The file is filled
    // so that the last free byte of its first page falls in the middle of a two-byte character.
    const std::size_t header = nowStamp().size() + std::string_view(" 0 ms: ").size();
    const std::size_t messageBytesThatFit = 1001;
    const std::string earlierHeader = "03.02.2026 14:05:09.123 0 ms: ";
    const std::string earlier =
        earlierHeader + std::string(page - header - messageBytesThatFit - earlierHeader.size() - 1, 'x') +
        "\n";
    std::string message;
    for (int i = 0; i < 1000; ++i)
        message += "щ";

    auto disk = dir / "disk";
    std::string whyNot;
    int result = onPrivateTmpfs(
        disk, 16 * page,
        [&] {
            auto logIn = disk / "log";
            std::filesystem::create_directories(logIn);
            scratch::writeFile(logIn / "scan.log", earlier);
            Log log(logIn);
            {
                UniqueFd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                const std::string block(page, 'f');
                while (::write(filler.get(), block.data(), block.size()) > 0) {
                }
                if (errno != ENOSPC) return 1;
            }
            log.add(message);
            scratch::writeFile(dir / "full.log", scratch::readFile(log.file()));
            log.add("още без място");
            scratch::writeFile(dir / "still-full.log", scratch::readFile(log.file()));
            std::filesystem::remove(disk / "filler");
            log.add("Място отново.");
            scratch::writeFile(dir / "after.log", scratch::readFile(log.file()));
            scratch::writeFile(dir / "tail.txt", log.tail(30));
            return 0;
        },
        &whyNot);
    if (result == notPermittedHere) GTEST_SKIP() << "no private tmpfs here: " << whyNot;
    ASSERT_EQ(result, 0) << "the child failed (1: its disk never ran full)";

    auto full = scratch::readFile(dir / "full.log");
    ASSERT_TRUE(full.starts_with(earlier));
    auto cut = full.substr(earlier.size());
    ASSERT_FALSE(cut.ends_with("\n")) << "the disk did not run full inside the line";
    auto parsed = parse(cut);
    ASSERT_TRUE(parsed) << cut;
    EXPECT_EQ(parsed->message, message.substr(0, messageBytesThatFit - 1)) << "half a character was left";
    EXPECT_TRUE(text::isValidUtf8(full));

    EXPECT_EQ(scratch::readFile(dir / "still-full.log"), full + "\n")
        << "only the line end of the torn line had room";

    auto lines = linesOf(dir / "after.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", earlier);
    EXPECT_EQ(lines[1], cut);
    parsed = parse(lines[2]);
    ASSERT_TRUE(parsed) << lines[2];
    EXPECT_EQ(parsed->message, "Място отново.");
    auto tail = scratch::readFile(dir / "tail.txt");
    EXPECT_EQ(tail, "..." + text::lastCharacters(lines[1] + "\n" + lines[2] + "\n", 30));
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

// What stands where the log's folder or file belongs instead of them, made by the test in `dir`
// (the log's folder is dir/log).
struct DamagedPlace {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> make;
    bool folder;      // the folder's place, not the file's
    const char* what; // as the log's line names it
};

const DamagedPlace damagedPlaces[] = {
    {"FileIsAFifo", [](auto& d) { ASSERT_EQ(mkfifo((d / "log" / "scan.log").c_str(), 0600), 0); }, false,
     "FIFO"},
    {"FileIsALinkToDevZero",
     [](auto& d) { std::filesystem::create_symlink("/dev/zero", d / "log" / "scan.log"); }, false,
     "символна връзка"},
    // Appending through it would write the log into someone else's file.
    {"FileIsALinkToAnotherFile",
     [](auto& d) {
         scratch::writeFile(d / "other.txt", "чужд\n");
         std::filesystem::create_symlink(d / "other.txt", d / "log" / "scan.log");
     },
     false, "символна връзка"},
    {"FileIsAFolder",
     [](auto& d) {
         std::filesystem::create_directory(d / "log" / "scan.log");
         scratch::writeFile(d / "log" / "scan.log" / "inside", "x");
     },
     false, "папка"},
    {"FolderIsAFile", [](auto& d) { scratch::writeFile(d / "log", "не е папка"); }, true, "файл"},
    {"FolderIsAFifo", [](auto& d) { ASSERT_EQ(mkfifo((d / "log").c_str(), 0600), 0); }, true, "FIFO"},
    {"FolderIsALinkToDevZero", [](auto& d) { std::filesystem::create_symlink("/dev/zero", d / "log"); }, true,
     "символна връзка"},
};

void PrintTo(const DamagedPlace& c, std::ostream* os) {
    *os << c.name;
}

class LogPlace : public testing::TestWithParam<DamagedPlace> {
protected:
    TempDir dir;
};

// The log sets aside what stands in its place, says so in the first line of the file that takes it,
// and goes on with its lines there; found at construction (the folder's place) or at a line (the
// file's, which may also be damaged while the program runs).
TEST_P(LogPlace, IsClearedAndSaidSoInTheNewFile) {
    const auto& c = GetParam();
    const auto logDir = dir / "log";
    if (!c.folder) std::filesystem::create_directories(logDir);
    c.make(dir.path());
    const auto damaged = c.folder ? logDir : logDir / "scan.log";

    Log log(logDir);
    EXPECT_EQ(log.tail(100), "") << "nothing to show yet";
    log.add("първи ред");
    log.add("втори ред");

    struct stat st {};
    ASSERT_EQ(::lstat(log.file().c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the lines went into what stood there";
    auto lines = linesOf(log.file());
    ASSERT_EQ(lines.size(), 3u);
    auto note = parse(lines[0]);
    ASSERT_TRUE(note) << lines[0];
    const std::string prefix = "На мястото на " + damaged.string() + " имаше " + c.what + ": преместено в " +
                               damaged.filename().string() + ".damaged-";
    EXPECT_TRUE(note->message.starts_with(prefix)) << note->message;
    EXPECT_EQ(parse(lines[1])->message, "първи ред");
    EXPECT_EQ(parse(lines[2])->message, "втори ред");

    // Beside it, under the name the line gives, as it was.
    const std::string aside = note->message.substr(note->message.rfind(' ') + 1);
    ASSERT_TRUE(aside.ends_with("."));
    EXPECT_TRUE(std::filesystem::exists(
        std::filesystem::symlink_status(damaged.parent_path() / aside.substr(0, aside.size() - 1))));
    if (std::filesystem::exists(dir / "other.txt")) {
        EXPECT_EQ(scratch::readFile(dir / "other.txt"), "чужд\n") << "someone else's file got the lines";
    }
    EXPECT_TRUE(log.tail(1000).ends_with(" ms: втори ред\n"));
}

INSTANTIATE_TEST_SUITE_P(Damaged, LogPlace, testing::ValuesIn(damagedPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is no log the program wrote shows as none, and the reader neither waits on a FIFO nor
// reads /dev/zero until memory runs out.
TEST_F(LogTest, TailOfWhatIsNoLogIsEmpty) {
    std::filesystem::create_directories(logDir);
    Log log(logDir);
    ASSERT_EQ(mkfifo(log.file().c_str(), 0600), 0);
    EXPECT_EQ(log.tail(100), "");
    std::filesystem::remove(log.file());
    std::filesystem::create_symlink("/dev/zero", log.file());
    EXPECT_EQ(log.tail(100), "");
    std::filesystem::remove(log.file());
    scratch::writeFile(log.file(), "");
    ASSERT_EQ(truncate(log.file().c_str(), static_cast<off_t>(Log::maxTailBytes) + 1), 0);
    EXPECT_EQ(log.tail(100), "");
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
