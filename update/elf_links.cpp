/*
 * Reads from ELF files what the dynamic loader goes by: the names of the needed libraries and the
 * run path. readElfLinks() follows the file's own chain, from the header to the program headers,
 * the dynamic section and then the string table. Each table is read in full or the file is given
 * up. No result means that the file could not be read as an object for this machine's class and
 * byte order, while an empty one means that it names no library and no run path.
 */
#include "update/elf_links.h"

#include "base/unique_fd.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

// No loader reads a dynamic section or string table this large; a file that claims one is damaged.
constexpr std::size_t maxTableBytes = 16 * 1024 * 1024;

// Fills the whole buffer or fails. pread may give less than asked, so it is repeated, and reaching
// the end of the file is a failure: a table that claims to run past the end is refused.
bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const auto n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The file offset of the address `address`, through the loadable segment that maps it.
std::optional<std::uint64_t> fileOffset(const std::vector<ElfW(Phdr)>& segments, std::uint64_t address) {
    // Only p_filesz counts, since the rest of a segment's memory has no bytes in the file.
    // Subtracting the start first avoids an overflow in start plus size. With p_vaddr 0x2000,
    // p_offset 0x1000 and p_filesz 0x500, address 0x2100 gives 0x1100 and 0x2500 lies outside.
    for (const auto& segment : segments) {
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
            address - segment.p_vaddr < segment.p_filesz) {
            return segment.p_offset + (address - segment.p_vaddr);
        }
    }
    return std::nullopt;
}

// Empty pieces are dropped: "/a::/b:" gives "/a" and "/b".
std::vector<std::string> cutAtColons(const std::string& folders) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto colon = folders.find(':', start);
        auto piece = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (colon == std::string::npos) return pieces;
        start = colon + 1;
    }
}

} // namespace

bool isElfFile(const fs::path& file) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_NOFOLLOW makes a link
    // fail to open.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    unsigned char magic[SELFMAG];
    return fd && readAt(fd.get(), magic, sizeof magic, 0) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

std::vector<fs::path> elfFilesIn(const fs::path& folder, bool recursive) {
    std::vector<fs::path> found;
    std::error_code ec;
    auto take = [&](const fs::directory_entry& entry) {
        // is_regular_file looks through a link at its target, so links need the second test.
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && isElfFile(entry.path()))
            found.push_back(entry.path());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            take(*it);
    } else {
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            take(*it);
    }
    // Directory order is unspecified; sorting gives the same list for the same files.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<ElfLinks> readElfLinks(const fs::path& file) {
    // Unlike isElfFile(), this follows a link, since installed libraries are commonly reached
    // through one.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    ElfW(Ehdr) head{};
    if (!readAt(fd.get(), &head, sizeof head, 0) || std::memcmp(head.e_ident, ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    // Only objects that this machine's loader would take: its class and byte order.
    if (head.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        head.e_ident[EI_DATA] != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB) ||
        head.e_phentsize != sizeof(ElfW(Phdr)) || head.e_phnum == 0 || head.e_phnum == PN_XNUM) {
        return std::nullopt;
    }
    // The count is a 16-bit field, which bounds this allocation without a limit of its own.
    std::vector<ElfW(Phdr)> segments(head.e_phnum);
    if (!readAt(fd.get(), segments.data(), segments.size() * sizeof(ElfW(Phdr)), head.e_phoff))
        return std::nullopt;

    ElfLinks links;
    const ElfW(Phdr)* dynamic = nullptr;
    for (const auto& segment : segments) {
        if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    }
    // A statically linked program has no dynamic segment: an empty answer, not a failure.
    if (!dynamic) return links;
    if (dynamic->p_filesz > maxTableBytes) return std::nullopt;
    std::vector<ElfW(Dyn)> entries(dynamic->p_filesz / sizeof(ElfW(Dyn)));
    if (!readAt(fd.get(), entries.data(), entries.size() * sizeof(ElfW(Dyn)), dynamic->p_offset))
        return std::nullopt;

    std::uint64_t strtab = 0, strsz = 0;
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> runpath, rpath;
    // This pass only collects offsets, because the string table's entry may come after the names
    // that point into it.
    for (const auto& entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        switch (entry.d_tag) {
        case DT_STRTAB:
            strtab = entry.d_un.d_ptr;
            break;
        case DT_STRSZ:
            strsz = entry.d_un.d_val;
            break;
        case DT_NEEDED:
            needed.push_back(entry.d_un.d_val);
            break;
        case DT_RUNPATH:
            runpath = entry.d_un.d_val;
            break;
        case DT_RPATH:
            rpath = entry.d_un.d_val;
            break;
        default:
            break;
        }
    }
    // Without names the string table is not needed, so a missing one does not fail the file.
    if (needed.empty() && !runpath && !rpath) return links;
    // DT_STRTAB holds a memory address, not a place in the file.
    auto at = fileOffset(segments, strtab);
    if (!at || strsz == 0 || strsz > maxTableBytes) return std::nullopt;
    std::string strings(strsz, '\0');
    if (!readAt(fd.get(), strings.data(), strings.size(), *at)) return std::nullopt;
    // An offset must lie inside the table and its text must end there. It may point into the
    // middle of a longer name: in "\0libm.so.6\0" offset 1 gives "libm.so.6" and 4 gives "m.so.6".
    auto text = [&](std::uint64_t offset) -> std::optional<std::string> {
        if (offset >= strings.size()) return std::nullopt;
        const auto end = strings.find('\0', offset);
        if (end == std::string::npos) return std::nullopt;
        return strings.substr(offset, end - offset);
    };
    for (auto offset : needed) {
        auto name = text(offset);
        if (!name) return std::nullopt;
        links.needed.push_back(std::move(*name));
    }
    // The loader ignores DT_RPATH when DT_RUNPATH is there.
    if (auto chosen = runpath ? runpath : rpath) {
        auto folders = text(*chosen);
        if (!folders) return std::nullopt;
        links.runPath = cutAtColons(*folders);
        // The difference matters to a search: the loader tries DT_RPATH before LD_LIBRARY_PATH and
        // DT_RUNPATH after it.
        links.oldStyleRunPath = !runpath;
    }
    return links;
}

// For the file /opt/b/bin/tool, "$ORIGIN/../lib" becomes /opt/b/bin/../lib and then /opt/b/lib.
// The ".." is removed by text alone, without looking at links on disk.
fs::path expandOrigin(const std::string& folder, const fs::path& file) {
    const std::string origin = file.parent_path().string();
    std::string out;
    for (std::size_t i = 0; i < folder.size();) {
        if (folder.compare(i, 7, "$ORIGIN") == 0) {
            out += origin;
            i += 7;
        } else if (folder.compare(i, 9, "${ORIGIN}") == 0) {
            out += origin;
            i += 9;
        } else {
            out += folder[i++];
        }
    }
    return fs::path(out).lexically_normal();
}

} // namespace mscan
