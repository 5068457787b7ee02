#pragma once
// What a test puts where the agent keeps one of its files or folders: the damage that a full disk,
// a tool run by hand or another user's trick leaves there. Each must cost the agent no more than
// that file.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::inPlace {

enum class What { fifo, devZeroLink, folder, sparse200MB, foreignLink };

inline constexpr What every[] = {What::fifo, What::devZeroLink, What::folder, What::sparse200MB,
                                 What::foreignLink};

// A name for a test case.
inline std::string caseName(What what) {
    constexpr const char* names[] = {"Fifo", "LinkToDevZero", "Folder", "Sparse200MB", "LinkToAnotherFile"};
    return names[static_cast<int>(what)];
}

inline void PrintTo(What what, std::ostream* os) {
    *os << caseName(what);
}

// The file a link of foreignLink at `at` points to: someone else's, outside the place's folder,
// which the agent must neither read nor write. (Not /etc/shadow: the tests run as root, and an
// agent that followed the link would write into it.)
inline std::filesystem::path foreignFile(const std::filesystem::path& at) {
    return at.parent_path().parent_path() / ".foreign" / at.filename();
}
inline constexpr const char* foreignContent = "чужд файл\n";

// Replaces whatever is at `at`. In a folder's place (`folderPlace`), "folder" is a plain file, since
// a folder is no damage there. A folder put in a file's place is not empty, as no rename goes over
// such a folder.
inline void put(What what, const std::filesystem::path& at, bool folderPlace = false) {
    namespace fs = std::filesystem;
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    switch (what) {
    case What::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        return;
    case What::devZeroLink:
        fs::create_symlink("/dev/zero", at);
        return;
    case What::folder:
        if (folderPlace) {
            std::ofstream(at) << "не е папка";
        } else {
            fs::create_directory(at);
            std::ofstream(at / "inside") << "a folder that is not empty";
        }
        return;
    case What::sparse200MB:
        std::ofstream{at};
        ASSERT_EQ(::truncate(at.c_str(), off_t{200} << 20), 0) << at;
        return;
    case What::foreignLink:
        fs::create_directories(foreignFile(at).parent_path());
        std::ofstream(foreignFile(at)) << foreignContent;
        fs::permissions(foreignFile(at), fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(foreignFile(at), at);
        return;
    }
}

// How the log's line names what stood there: "На мястото на <path> имаше " and this. For a large
// file, the limit of that file follows.
inline std::string inLog(What what, bool folderPlace = false) {
    switch (what) {
    case What::fifo:
        return "FIFO";
    case What::devZeroLink:
    case What::foreignLink:
        return "символна връзка";
    case What::folder:
        return folderPlace ? "файл" : "папка";
    case What::sparse200MB:
        break;
    }
    return folderPlace ? "файл" : "файл над ";
}

// Whether what `what` put at `at` left someone else's file as it was.
inline bool foreignUntouched(What what, const std::filesystem::path& at) {
    if (what != What::foreignLink) return true;
    std::ifstream in(foreignFile(at), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content == foreignContent;
}

} // namespace mscan::inPlace
