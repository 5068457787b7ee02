#include "update/unpack.h"

#include "update/symlink_rule.h"
#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr int unpackFailed = 2;
// What the kernel takes as one path or a link's target (PATH_MAX less its terminating zero); the
// checks below stay cheap within it.
constexpr std::size_t longestPath = PATH_MAX - 1;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void refuse(const std::string& why) {
    throw UpdateError(unpackFailed, "архивът не може да се разопакова: " + why);
}

std::unique_ptr<archive, ReadFree> openArchive(std::string_view bytes) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) refuse("няма памет");
    archive_read_support_format_zip(in.get());
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        refuse(archive_error_string(in.get()) ? archive_error_string(in.get()) : "не е ZIP архив");
    }
    return in;
}

// The entry's path with a leading "./" and a trailing "/" taken off; refuses what could leave
// the work folder.
fs::path checkedPath(const char* name) {
    if (!name || !*name) refuse("запис без име");
    std::string text(name);
    if (text.size() > longestPath)
        refuse("запис с път, по-дълъг от " + std::to_string(longestPath) + " байта");
    if (text.front() == '/') refuse("абсолютен път " + text);
    fs::path path(text);
    for (const auto& part : path) {
        if (part == "..") refuse("път с \"..\": " + text);
    }
    path = path.lexically_normal();
    if (!path.empty() && path.filename().empty()) path = path.parent_path();
    if (path.empty() || path == ".") refuse("запис без име");
    return path;
}

// The entry's path below the bundle's folder; empty for the folder itself.
fs::path belowTop(const fs::path& path) {
    fs::path below;
    for (auto it = std::next(path.begin()); it != path.end(); ++it)
        below /= *it;
    return below;
}

// The listing so far: every path below the bundle's folder, and the links among them with their
// targets, as the kernel will meet them once the archive is written.
struct Listing {
    std::set<std::string> paths;
    std::map<std::string, std::string> links;
};

// Checks one entry against the bundle's top folder, which the first entry names, and adds it to
// the listing.
void checkEntry(archive_entry* entry, const fs::path& path, std::optional<fs::path>& top, Listing& listing) {
    const fs::path first = *path.begin();
    if (!top) {
        if (first.extension() != ".app") refuse("записът " + path.string() + " не е в пакет .app");
        top = first;
    }
    if (first != *top) refuse("записът " + path.string() + " е извън пакета " + top->string());
    const auto below = belowTop(path).string();
    // A second entry of one path would be written over the first, or through it.
    if (!listing.paths.insert(below).second) refuse("записът " + path.string() + " е в архива два пъти");

    const auto mode = archive_entry_mode(entry);
    if (mode & (S_ISUID | S_ISGID)) refuse("записът " + path.string() + " иска права на друг потребител");
    if (archive_entry_hardlink(entry)) refuse("твърда връзка " + path.string());
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        break;
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target || !*target) refuse("връзката " + path.string() + " сочи извън пакета");
        if (std::strlen(target) > longestPath) {
            refuse("връзката " + path.string() + " сочи към път, по-дълъг от " + std::to_string(longestPath) +
                   " байта");
        }
        listing.links.emplace(below, target);
        break;
    }
    default:
        refuse("записът " + path.string() + " не е файл, папка или връзка");
    }
}

// The links of the whole listing, whatever their order: each leads to a place inside the bundle
// without another link on the way, and no entry is written through one.
void checkLinks(const fs::path& top, const Listing& listing) {
    const LinkReader readLink = [&](const fs::path& path) -> std::optional<std::string> {
        auto it = listing.links.find(path.string());
        if (it == listing.links.end()) return std::nullopt;
        return it->second;
    };
    for (const auto& [link, target] : listing.links) {
        if (auto fault = symlinkFault(top, link, target, readLink))
            refuse("връзката " + (top / link).string() + " " + *fault);
    }
    for (const auto& link : listing.links) {
        // The paths below a link follow it in the sorted listing.
        const auto under = link.first + "/";
        auto it = listing.paths.lower_bound(under);
        if (it != listing.paths.end() && it->starts_with(under))
            refuse("записът " + (top / *it).string() + " минава през връзката " +
                   (top / link.first).string());
    }
}

} // namespace

fs::path unpackBundle(std::string_view bytes, const fs::path& into) {
    // First the whole listing: an archive with one bad entry writes nothing at all.
    std::optional<fs::path> top;
    {
        Listing listing;
        auto in = openArchive(bytes);
        archive_entry* entry = nullptr;
        int status;
        while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
            checkEntry(entry, checkedPath(archive_entry_pathname(entry)), top, listing);
        }
        if (status != ARCHIVE_EOF)
            refuse(archive_error_string(in.get()) ? archive_error_string(in.get()) : "повреден архив");
        if (!top) refuse("архивът е празен");
        checkLinks(*top, listing);
    }

    auto in = openArchive(bytes);
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!out) refuse("няма памет");
    // The checks above decide what may be written; these are libarchive's own on top of them.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        auto path = checkedPath(archive_entry_pathname(entry));
        archive_entry_set_pathname(entry, (into / path).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            refuse(path.string() + ": " +
                   (archive_error_string(out.get()) ? archive_error_string(out.get()) : ""));
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int read;
        while ((read = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                refuse(path.string() + ": " +
                       (archive_error_string(out.get()) ? archive_error_string(out.get()) : ""));
            }
        }
        if (read != ARCHIVE_EOF) {
            refuse(path.string() + ": " +
                   (archive_error_string(in.get()) ? archive_error_string(in.get()) : ""));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            refuse(path.string() + ": " +
                   (archive_error_string(out.get()) ? archive_error_string(out.get()) : ""));
        }
    }
    if (status != ARCHIVE_EOF)
        refuse(archive_error_string(in.get()) ? archive_error_string(in.get()) : "повреден архив");
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        refuse(archive_error_string(out.get()) ? archive_error_string(out.get()) : "");
    }
    return into / *top;
}

} // namespace mscan
