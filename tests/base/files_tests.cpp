// Whole-file reads and atomic replacement.

#include "base/files.h"
#include "tests/base/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mscan {
namespace {

using scratch::TempDir;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Files, ReadGivesTheWholeContentOrNothing) {
    TempDir dir;
    std::string binary("a\0b\r\n\xFF", 6);
    scratch::writeFile(dir / "data", binary);
    EXPECT_EQ(files::read(dir / "data"), binary);
    scratch::writeFile(dir / "empty", "");
    EXPECT_EQ(files::read(dir / "empty"), "");
    EXPECT_EQ(files::read(dir / "missing"), std::nullopt);
    EXPECT_EQ(files::read(dir.path()), std::nullopt) << "a folder is not a file";
    // Files that report no size are read to their end.
    auto status = files::read("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(Files, ReplaceWritesANewFileWithItsMode) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(files::replaceAtomically(dir / "secret.txt", "пароля", 0600, &error)) << error;
    EXPECT_EQ(scratch::readFile(dir / "secret.txt"), "пароля");
    EXPECT_EQ(modeOf(dir / "secret.txt"), 0600u);
    ASSERT_TRUE(files::replaceAtomically(dir / "plain.txt", "x"));
    EXPECT_EQ(modeOf(dir / "plain.txt"), 0644u);
    // Nothing but the files themselves is left behind.
    EXPECT_EQ(scratch::namesIn(dir.path()), (std::vector<std::string>{"plain.txt", "secret.txt"}));
}

TEST(Files, ReplaceSwapsTheWholeContent) {
    TempDir dir;
    scratch::writeFile(dir / "bad-versions.txt", std::string(100000, 'o'));
    ASSERT_TRUE(files::replaceAtomically(dir / "bad-versions.txt", "1.0.1\n"));
    EXPECT_EQ(scratch::readFile(dir / "bad-versions.txt"), "1.0.1\n");
    ASSERT_TRUE(files::replaceAtomically(dir / "bad-versions.txt", ""));
    EXPECT_EQ(scratch::readFile(dir / "bad-versions.txt"), "");
    EXPECT_EQ(scratch::namesIn(dir.path()), (std::vector<std::string>{"bad-versions.txt"}));
}

TEST(Files, AFailedReplaceKeepsTheOldContentAndSaysWhy) {
    TempDir dir;
    auto folder = dir / "locked";
    std::filesystem::create_directory(folder);
    scratch::writeFile(folder / "license-accepted.txt", "1");
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    int result = scratch::asUnprivileged({folder, folder / "license-accepted.txt"}, [&] {
        std::string error;
        if (files::replaceAtomically(folder / "license-accepted.txt", "2", 0644, &error)) return 1;
        if (error.find("license-accepted.txt") == std::string::npos) return 2;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scratch::readFile(folder / "license-accepted.txt"), "1");
    EXPECT_EQ(scratch::namesIn(folder), (std::vector<std::string>{"license-accepted.txt"}));

    std::string error;
    EXPECT_FALSE(files::replaceAtomically(dir / "no-such-folder" / "x.txt", "x", 0644, &error));
    EXPECT_NE(error.find("x.txt"), std::string::npos);
}

} // namespace
} // namespace mscan
