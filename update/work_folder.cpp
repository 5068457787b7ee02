#include "update/work_folder.h"

#include "base/uuid.h"
#include "update/updater.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = "mscan-";

[[noreturn]] void fileError(const std::string& what, int error) {
    throw UpdateError(error, what + ": " + std::generic_category().message(error));
}

// "mscan-" and a UUID in upper case, the name WorkFolder gives; nothing else is ours to remove.
bool isWorkFolderName(const std::string& name) {
    if (name.size() != prefix.size() + 36 || !name.starts_with(prefix)) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[prefix.size() + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The folder itself, never a link in its place; flock needs a descriptor that can be read.
UniqueFd openFolder(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `path` still names the folder open at `fd`: nothing was put in its place meanwhile.
bool stillNames(const fs::path& path, int fd, struct stat& opened) {
    struct stat now {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
           now.st_ino == opened.st_ino;
}

} // namespace

WorkFolder::WorkFolder(const fs::path& temp) : path_(temp / (std::string(prefix) + randomUuid())) {
    std::error_code ec;
    fs::create_directories(temp, ec);
    // Only this user may look in or write: the bundle passes its checks here.
    if (::mkdir(path_.c_str(), 0700) != 0)
        fileError("папката " + path_.string() + " не може да се създаде", errno);
    lock_ = openFolder(path_);
    // Another instance's start may have found the new folder before it was locked and removed it;
    // then this one is not the folder at that name any more.
    int error = 0;
    struct stat opened {};
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
    } else if (!stillNames(path_, lock_.get(), opened)) {
        error = ENOENT;
    }
    if (error != 0) {
        fs::remove_all(path_, ec);
        fileError("папката " + path_.string() + " не може да се заключи", error);
    }
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void removeLeftWorkFolders(const fs::path& temp) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto& path = it->path();
        if (!isWorkFolderName(path.filename().string())) continue;
        // A link fails to open here; so does, as a rule, another user's folder (0700).
        auto folder = openFolder(path);
        if (!folder) continue;
        struct stat opened {};
        if (!stillNames(path, folder.get(), opened) || opened.st_uid != ::geteuid()) continue;
        // Held by an installation that runs.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code removal;
        fs::remove_all(path, removal);
    }
}

} // namespace mscan
