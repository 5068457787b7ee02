#include "update/bundle_check.h"

#include "update/bundle_info.h"
#include "update/library_check.h"
#include "update/symlink_rule.h"
#include "update/updater.h"

#include <array>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr int notThisProgram = 1;
constexpr int codeRefused = 3;

[[noreturn]] void refuseCode(const std::string& why) {
    throw UpdateError(codeRefused, "проверката на кода на пакета не успя: " + why);
}

// The identifying head of an ELF file: class, byte order, machine; nothing for another file.
struct ElfHead {
    unsigned char elfClass = 0, data = 0;
    std::uint16_t machine = 0, type = 0;
    // The same kind of machine; whether the file is position-independent does not matter.
    bool runsLike(const ElfHead& other) const {
        return elfClass == other.elfClass && data == other.data && machine == other.machine;
    }
};

// `followLink` only for this process's own /proc/self/exe: a bundle's executable must be the file itself.
std::optional<ElfHead> elfHead(const fs::path& file, bool followLink = false) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    std::array<unsigned char, sizeof(Elf64_Ehdr)> bytes{};
    const auto n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n < static_cast<ssize_t>(sizeof(Elf32_Ehdr)) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    ElfHead head;
    head.elfClass = bytes[EI_CLASS];
    head.data = bytes[EI_DATA];
    // e_type and e_machine sit at the same place in both classes; read in this machine's order,
    // which is what a file of this machine has.
    std::memcpy(&head.type, bytes.data() + offsetof(Elf64_Ehdr, e_type), sizeof head.type);
    std::memcpy(&head.machine, bytes.data() + offsetof(Elf64_Ehdr, e_machine), sizeof head.machine);
    return head;
}

// The links of the bundle as they are on disk, by their path below its folder.
std::optional<std::string> linkOnDisk(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const auto item = root / path;
    if (!fs::is_symlink(fs::symlink_status(item, ec))) return std::nullopt;
    auto target = fs::read_symlink(item, ec);
    // A link that cannot be read leads nowhere the check can vouch for.
    if (ec) return "/";
    return target.string();
}

} // namespace

void checkBundleIdentity(const fs::path& bundle, const std::string& identifier, const std::string& version) {
    auto info = readBundleInfo(bundle);
    if (!info || info->identifier != identifier || info->version != version) {
        throw UpdateError(notThisProgram, "пакетът в архива не е за тази програма");
    }
}

fs::path bundleExecutable(const fs::path& bundle) {
    auto info = readBundleInfo(bundle);
    if (!info || !info->executable) return {};
    const fs::path name(*info->executable);
    // A plain file name: the executable lives in Contents/MacOS and nowhere else.
    if (name.empty() || name.has_parent_path() || name == "." || name == "..") return {};
    return bundle / "Contents" / "MacOS" / name;
}

void checkBundleCode(const fs::path& bundle) {
    const auto root = bundle.lexically_normal();
    // The walk below would follow a bundle that is itself a link.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) refuseCode(root.string() + " не е папка");
    const LinkReader readLink = [&](const fs::path& path) { return linkOnDisk(root, path); };
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) refuseCode(it->path().string() + " не може да се прочете");
        if (st.st_mode & (S_ISUID | S_ISGID))
            refuseCode(it->path().string() + " иска права на друг потребител");
        if (S_ISLNK(st.st_mode)) {
            const auto link = it->path().lexically_relative(root);
            if (auto fault = symlinkFault(root, link, linkOnDisk(root, link).value_or("/"), readLink))
                refuseCode("връзката " + it->path().string() + " " + *fault);
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            refuseCode(it->path().string() + " не е файл, папка или връзка");
        }
    }
    if (ec) refuseCode(root.string() + " не може да се прочете: " + ec.message());

    const auto executable = bundleExecutable(root);
    if (executable.empty()) refuseCode("Contents/Info.plist не назовава изпълним файл");
    struct stat st {};
    if (lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        refuseCode(executable.string() + " не е изпълним файл");
    }
    auto mine = elfHead("/proc/self/exe", true);
    auto theirs = elfHead(executable);
    if (!mine || !theirs || !theirs->runsLike(*mine) || (theirs->type != ET_EXEC && theirs->type != ET_DYN)) {
        refuseCode(executable.string() + " не е програма за този компютър");
    }

    // Every library the code needs: from the bundle's own folder, or one that this computer has.
    const auto folders = systemLibraryFolders();
    auto unmet = unmetLibraries(root, [&](const std::string& name) { return inFolders(name, folders); });
    if (!unmet.empty()) {
        const auto& first = unmet.front();
        refuseCode(first.object.lexically_relative(root).string() + ": " + first.text() +
                   (unmet.size() > 1 ? " (и още " + std::to_string(unmet.size() - 1) + ")" : ""));
    }
}

} // namespace mscan
