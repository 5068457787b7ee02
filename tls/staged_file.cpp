#include "tls/staged_file.h"

#include "base/unique_fd.h"
#include "tls/local_cert_error.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view suffixPattern = "XXXXXX"; // what mkostemp replaces

// Creates ".<name>.XXXXXX" in `folder` (mode 0600, as mkostemp makes it); its path and descriptor.
std::pair<fs::path, UniqueFd> makeTemporary(const fs::path& folder, const std::string& name) {
    std::string path = (folder / ("." + name + "." + std::string(suffixPattern))).string();
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) throw LocalCertError::posix(errno, (folder / name).string());
    return {fs::path(path), std::move(fd)};
}

} // namespace

StagedFile StagedFile::create(const fs::path& folder, const std::string& name) {
    auto made = makeTemporary(folder, name);
    return StagedFile(std::move(made.first), folder / name);
}

StagedFile StagedFile::reserve(const fs::path& folder, const std::string& name) {
    // The name stays ours: the folder is private to this process's user, and nothing else makes
    // names of this form in it.
    StagedFile staged = create(folder, name);
    if (::unlink(staged.temporary_.c_str()) != 0) throw LocalCertError::posix(errno, staged.string());
    return staged;
}

StagedFile StagedFile::write(const fs::path& folder, const std::string& name, std::string_view content) {
    auto [path, fd] = makeTemporary(folder, name);
    StagedFile staged(std::move(path), folder / name);
    while (!content.empty()) {
        ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw LocalCertError::posix(written < 0 ? errno : EIO, (folder / name).string());
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // A full disk may show only when the data reaches it.
    if (::fsync(fd.get()) != 0 || !fd.close()) throw LocalCertError::posix(errno, (folder / name).string());
    return staged;
}

StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temporary_(std::exchange(other.temporary_, {})), final_(std::move(other.final_)) {}

void StagedFile::commit() {
    // What the tool wrote went through its own buffers; it is flushed here before the rename makes
    // it the file, so that a power cut cannot leave an empty file under the final name either.
    UniqueFd fd(::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) throw LocalCertError::posix(errno, final_.string());
    if (::rename(temporary_.c_str(), final_.c_str()) != 0)
        throw LocalCertError::posix(errno, final_.string());
    temporary_.clear();
}

bool StagedFile::isTemporaryName(std::string_view entry) {
    // "." + a name + "." + six letters or digits.
    constexpr std::size_t suffix = suffixPattern.size() + 1;
    if (entry.size() < suffix + 2 || entry.front() != '.' || entry[entry.size() - suffix] != '.')
        return false;
    for (char c : entry.substr(entry.size() - suffixPattern.size())) {
        bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) return false;
    }
    return true;
}

void syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) throw LocalCertError::posix(errno, folder.string());
}

} // namespace mscan
