// Small-file reads (of whatever may stand at the path), setting a damaged file aside, and atomic
// replacement.

#include "base/files.h"
#include "base/unique_fd.h"
#include "tests/base/scratch.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scratch::TempDir;

// Builds files, folders, links, FIFOs and sparse files in a scratch folder, hands them to the
// functions of the files namespace, and then checks both the answer and what is left on disk.
// Reading is driven by a table: each row makes its path inside the running test, and one
// parameterized body compares found state, damage and content. The tests after it cover folder
// checks, setting aside and replacement, each in a folder of its own, so no state passes between
// them. Cases that depend on permission bits run through scratch::asUnprivileged, because root is
// not held back by those bits.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// What read() finds at a path, in a folder of the test's own.
struct ReadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    // A function and not a path, because the table is built before a test runs and the scratch
    // folder exists from the test body on.
    std::function<fs::path(const fs::path& dir)> make;
    // The limit is inclusive: with 5, "12345" is read whole and "123456" is too large.
    std::size_t maxBytes;
    files::Links links;
    files::Read::Found found;
    // Rows that expect no damage leave this as {}, and the test does not look at it for them.
    files::Damage::Kind kind; // when damaged
    std::string what;         // when damaged: the log's words; when read: the content
};

using Found = files::Read::Found;
using Kind = files::Damage::Kind;
constexpr auto refused = files::Links::refused;
constexpr auto followed = files::Links::followed;

fs::path written(const fs::path& at, std::string_view content) {
    scratch::writeFile(at, content);
    return at;
}

// The parameters run opposite to create_symlink, which takes the target first. The target need not
// exist; the dangling case relies on that.
fs::path linkTo(const fs::path& at, const fs::path& target) {
    fs::create_symlink(target, at);
    return at;
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing, which is what
// makes it a trap for a careless read.
fs::path fifo(const fs::path& at) {
    EXPECT_EQ(mkfifo(at.c_str(), 0600), 0);
    return at;
}

fs::path sparse(const fs::path& at, off_t bytes) {
    scratch::writeFile(at, "");
    // Growing a file with truncate leaves a hole that reads as zeros, so 200 << 20 = 209715200
    // bytes are reported while hardly any disk is used.
    EXPECT_EQ(truncate(at.c_str(), bytes), 0);
    return at;
}

// The length is given because the second byte is a zero: built from the bare literal, the string
// would stop after "a". It has to stand above the table, which copies it during initialization in
// order of definition.
const std::string binary("a\0b\r\n\xFF", 6);

// clang-format off
const ReadCase readCases[] = {
    {"WholeContent", [](auto& d) { return written(d / "data", binary); }, 6, refused,
     Found::read, {}, binary},
    {"Empty", [](auto& d) { return written(d / "empty", ""); }, 6, refused, Found::read, {}, ""},
    {"ExactlyTheLimit", [](auto& d) { return written(d / "f", "12345"); }, 5, refused,
     Found::read, {}, "12345"},
    {"OneByteOverTheLimit", [](auto& d) { return written(d / "f", "123456"); }, 5, refused,
     Found::damaged, Kind::tooLarge, "файл над 5 байта"},
    {"Missing", [](auto& d) { return d / "missing"; }, 6, refused, Found::absent, {}, ""},
    {"UnderAMissingFolder", [](auto& d) { return d / "no" / "file"; }, 6, refused, Found::absent, {}, ""},
    {"UnderAFile", [](auto& d) { return written(d / "file", "x") / "inside"; }, 6, refused,
     Found::absent, {}, ""},
    {"Folder", [](auto& d) { return d; }, 6, refused, Found::damaged, Kind::notAFile, "папка"},
    {"Fifo", [](auto& d) { return fifo(d / "fifo"); }, 6, refused, Found::damaged, Kind::notAFile, "FIFO"},
    {"FifoThroughALink", [](auto& d) { return linkTo(d / "link", fifo(d / "fifo")); }, 6, followed,
     Found::damaged, Kind::notAFile, "FIFO"},
    {"Device", [](auto&) { return fs::path("/dev/zero"); }, 6, followed,
     Found::damaged, Kind::notAFile, "устройство"},
    {"LinkToDevZero", [](auto& d) { return linkTo(d / "link", "/dev/zero"); }, 6, refused,
     Found::damaged, Kind::link, "символна връзка"},
    {"LinkToDevZeroFollowed", [](auto& d) { return linkTo(d / "link", "/dev/zero"); }, 6, followed,
     Found::damaged, Kind::notAFile, "устройство"},
    // Root may read it: only refusing the link keeps it out.
    {"LinkToShadow", [](auto& d) { return linkTo(d / "link", "/etc/shadow"); }, 1 << 20, refused,
     Found::damaged, Kind::link, "символна връзка"},
    {"LinkToAFile", [](auto& d) { return linkTo(d / "link", written(d / "f", "abc")); }, 6, refused,
     Found::damaged, Kind::link, "символна връзка"},
    {"LinkToAFileFollowed", [](auto& d) { return linkTo(d / "link", written(d / "f", "abc")); }, 6, followed,
     Found::read, {}, "abc"},
    {"DanglingLinkFollowed", [](auto& d) { return linkTo(d / "link", d / "nothing"); }, 6, followed,
     Found::absent, {}, ""},
    // Found too large from its size, without reading it.
    {"Sparse200MB", [](auto& d) { return sparse(d / "sparse", off_t{200} << 20); }, 1 << 20, refused,
     Found::damaged, Kind::tooLarge, "файл над 1048576 байта"},
    // A /proc file reports no size: it is read to its end, and no further than the limit.
    {"ProcFile", [](auto&) { return fs::path("/proc/self/limits"); }, 1 << 20, followed,
     Found::read, {}, "Max open files"},
    {"ProcFileOverTheLimit", [](auto&) { return fs::path("/proc/self/limits"); }, 100, followed,
     Found::damaged, Kind::tooLarge, "файл над 100 байта"},
};
// clang-format on

class ReadOf : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadOf, TellsAbsentDamagedAndReadApartWithoutWaitingOnWhatIsThere) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = c.make(dir.path());
    // On a thread of its own, so that a read that waits (a FIFO) fails the test instead of holding it.
    auto reading = std::async(std::launch::async, [&] { return files::read(path, c.maxBytes, c.links); });
    // Ten seconds is far more than any of these reads needs, so running out means that the read is
    // blocked.
    if (reading.wait_for(10s) != std::future_status::ready) {
        // FAIL returns from the test, and the destructor of a future from std::async waits for its
        // thread. The writer therefore has to be opened first, or the test would hang on leaving.
        // With O_NONBLOCK this open does not itself wait when a FIFO has no reader.
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK)); // lets a FIFO's reader go
        FAIL() << "the read waited on " << path;
    }
    auto read = reading.get();
    ASSERT_EQ(read.found, c.found);
    EXPECT_EQ(static_cast<bool>(read), c.found == Found::read);
    if (c.found == Found::read) {
        // A substring is enough here because the content of /proc/self/limits differs between
        // machines.
        EXPECT_NE(read.content.find(c.what), std::string::npos) << read.content;
        // The rows that refuse links and are read have content the test wrote itself, so it must
        // match to the byte. This is also what proves the "Empty" row, since searching for ""
        // succeeds in any content.
        if (c.links == refused) {
            EXPECT_EQ(read.content, c.what);
        }
    }
    ASSERT_EQ(read.damage.has_value(), c.found == Found::damaged);
    if (read.damage) {
        EXPECT_EQ(read.damage->kind, c.kind);
        EXPECT_EQ(read.damage->what, c.what);
        // Holds even where bytes had to be read to find the damage, as with the /proc file over
        // 100 bytes: no partial content is handed out.
        EXPECT_TRUE(read.content.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadOf, testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Files, AFileThatWillNotOpenIsDamagedWithItsReason) {
    TempDir dir;
    scratch::writeFile(dir / "secret", "x");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0), 0);
    // The lambda gives a different number for each failed check, so the value of result tells
    // which one it was.
    int result = scratch::asUnprivileged({dir / "secret"}, [&] {
        auto read = files::read(dir / "secret", 10);
        // The || keeps damage from being dereferenced when the file was not found damaged.
        if (read.found != Found::damaged || read.damage->kind != Kind::unreadable) return 1;
        if (read.damage->error != EACCES) return 2;
        return read.damage->what == "файл, който не се чете (Permission denied)" ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
}

TEST(Files, FolderDamageNamesWhatStandsWhereAFolderBelongs) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(files::folderDamage(dir / "folder"));
    EXPECT_FALSE(files::folderDamage(linkTo(dir / "to-folder", dir / "folder")))
        << "a link to a folder is one";
    // Absence is not damage: a caller may still create the folder.
    EXPECT_FALSE(files::folderDamage(dir / "missing"));
    EXPECT_EQ(files::folderDamage(written(dir / "file", "x"))->what, "файл");
    EXPECT_EQ(files::folderDamage(fifo(dir / "fifo"))->what, "FIFO");
    // A link that does not lead to a folder is named as the link, not as the device behind it,
    // unlike a read that follows links.
    EXPECT_EQ(files::folderDamage(linkTo(dir / "to-zero", "/dev/zero"))->what, "символна връзка");
}

TEST(Files, SetAsideMovesWhateverStandsThereUnderAStampedName) {
    TempDir dir;
    written(dir / "f", "old");
    fs::create_directory(dir / "folder");
    written(dir / "folder" / "inside", "kept");
    linkTo(dir / "link", "/dev/zero");

    auto file = files::setAside(dir / "f");
    ASSERT_TRUE(file.to) << file.error;
    EXPECT_EQ(file.to->parent_path(), dir.path());
    // "f.damaged-yyyyMMdd-HHmmss"
    const std::string name = file.to->filename();
    // The stamp is 15 characters: 8 for the date, a hyphen and 6 for the time.
    ASSERT_EQ(name.size(), std::string("f.damaged-").size() + 15) << name;
    EXPECT_TRUE(name.starts_with("f.damaged-")) << name;
    // "f.damaged-" fills positions 0 to 9 and the date 10 to 17, which puts the hyphen at 18.
    EXPECT_EQ(name[18], '-') << name;
    EXPECT_EQ(scratch::readFile(*file.to), "old");
    EXPECT_FALSE(fs::exists(dir / "f"));

    // Once more within the same second: the first one set aside stays.
    written(dir / "f", "newer");
    auto again = files::setAside(dir / "f");
    ASSERT_TRUE(again.to) << again.error;
    // A rename onto the earlier name would silently replace the first file, so a taken name has to
    // lead to a different one.
    EXPECT_NE(*again.to, *file.to);
    EXPECT_EQ(scratch::readFile(*file.to), "old");
    EXPECT_EQ(scratch::readFile(*again.to), "newer");

    auto folder = files::setAside(dir / "folder");
    ASSERT_TRUE(folder.to) << folder.error;
    EXPECT_EQ(scratch::readFile(*folder.to / "inside"), "kept");

    auto link = files::setAside(dir / "link");
    ASSERT_TRUE(link.to) << link.error;
    EXPECT_EQ(fs::read_symlink(*link.to), "/dev/zero") << "the link itself moves";

    auto missing = files::setAside(dir / "missing");
    EXPECT_FALSE(missing.to);
    EXPECT_EQ(missing.error, "No such file or directory");
}

TEST(Files, ReplaceWritesANewFileWithItsMode) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(files::replaceAtomically(dir / "secret.txt", "пароля", 0600, &error)) << error;
    EXPECT_EQ(scratch::readFile(dir / "secret.txt"), "пароля");
    EXPECT_EQ(modeOf(dir / "secret.txt"), 0600u);
    // Without a mode or an error pointer the call still works, and the mode comes out as 0644.
    ASSERT_TRUE(files::replaceAtomically(dir / "plain.txt", "x"));
    EXPECT_EQ(modeOf(dir / "plain.txt"), 0644u);
    // Nothing but the files themselves is left behind.
    EXPECT_EQ(scratch::namesIn(dir.path()), (std::vector<std::string>{"plain.txt", "secret.txt"}));
}

TEST(Files, ReplaceSwapsTheWholeContent) {
    TempDir dir;
    scratch::writeFile(dir / "bad-versions.txt", std::string(100000, 'o'));
    // The new content is 6 bytes against 100000 old ones, so writing over the start without
    // cutting the file would leave a tail of "o".
    ASSERT_TRUE(files::replaceAtomically(dir / "bad-versions.txt", "1.0.1\n"));
    EXPECT_EQ(scratch::readFile(dir / "bad-versions.txt"), "1.0.1\n");
    // Empty content is a valid replacement: it leaves an empty file and is not taken for a failure
    // or a removal.
    ASSERT_TRUE(files::replaceAtomically(dir / "bad-versions.txt", ""));
    EXPECT_EQ(scratch::readFile(dir / "bad-versions.txt"), "");
    EXPECT_EQ(scratch::namesIn(dir.path()), (std::vector<std::string>{"bad-versions.txt"}));
}

TEST(Files, AFailedReplaceKeepsTheOldContentAndSaysWhy) {
    TempDir dir;
    auto folder = dir / "locked";
    std::filesystem::create_directory(folder);
    scratch::writeFile(folder / "license-accepted.txt", "1");
    // Creating or renaming an entry needs write permission on the folder, not on the file, so
    // taking it from the folder is what makes the replacement fail.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    int result = scratch::asUnprivileged({folder, folder / "license-accepted.txt"}, [&] {
        std::string error;
        if (files::replaceAtomically(folder / "license-accepted.txt", "2", 0644, &error)) return 1;
        if (error.find("license-accepted.txt") == std::string::npos) return 2;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scratch::readFile(folder / "license-accepted.txt"), "1");
    // The failed attempt must not leave a half-made file beside the old one.
    EXPECT_EQ(scratch::namesIn(folder), (std::vector<std::string>{"license-accepted.txt"}));

    std::string error;
    // A missing parent folder is reported as a failure and is not created on the way.
    EXPECT_FALSE(files::replaceAtomically(dir / "no-such-folder" / "x.txt", "x", 0644, &error));
    EXPECT_NE(error.find("x.txt"), std::string::npos);
}

} // namespace
} // namespace mscan
