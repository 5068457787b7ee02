// The Trash of a temporary home: what arrives there with its record, and a Trash that cannot be
// had, which must leave the item where it was.

#include "platform/trash.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"

#include <cctype>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;

// The record's Path value with its URI escapes undone (Qt 6.4 writes the path unescaped, newer
// versions escape it; both read back the same).
std::string recordedPath(const std::string& record) {
    auto at = record.find("\nPath=");
    if (at == std::string::npos) return {};
    auto end = record.find('\n', at + 1);
    const std::string value = record.substr(at + 6, end - at - 6);
    std::string path;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() &&
            std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            path += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += value[i];
        }
    }
    return path;
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        env.set("HOME", home.string());
        env.set("XDG_DATA_HOME", (home / "data").string());
    }
    scratch::TempDir dir;
    ScopedEnvironment env;
    const fs::path home = dir / "home";
};

// A folder whose name the record must carry; the data folder does not exist yet.
TEST_F(TrashTest, AFolderArrivesWithItsRecord) {
    const fs::path item = dir / "Мой пакет.app";
    fs::create_directories(item / "Contents");
    scratch::writeFile(item / "Contents/file", "x");

    EXPECT_EQ(Trash::moveToTrash(item), "");

    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(scratch::readFile(home / "data/Trash/files/Мой пакет.app/Contents/file"), "x");
    const std::string record = scratch::readFile(home / "data/Trash/info/Мой пакет.app.trashinfo");
    EXPECT_EQ(record.rfind("[Trash Info]\n", 0), 0u) << record;
    EXPECT_EQ(recordedPath(record), item.string()) << record;
    EXPECT_THAT(record, ::testing::HasSubstr("\nDeletionDate="));
}

// A data folder the user may not write to holds no Trash: the item stays, and nothing lands in
// the working folder.
TEST_F(TrashTest, NoTrashLeavesTheItem) {
    const fs::path item = home / "item";
    scratch::writeFile(item, "x");
    fs::create_directories(home / "data");
    fs::create_directories(home / "work");
    std::vector<fs::path> owned{home, item, home / "work"};
    ::chmod((home / "data").c_str(), 0555);

    std::string failed;
    int result = scratch::asUnprivileged(owned, [&] {
        if (::chdir((home / "work").c_str()) != 0) return 2;
        return Trash::moveToTrash(item).empty() ? 0 : 1;
    });

    EXPECT_EQ(result, 1);
    EXPECT_EQ(scratch::readFile(item), "x");
    EXPECT_TRUE(fs::is_empty(home / "work"));
}

} // namespace
} // namespace mscan
