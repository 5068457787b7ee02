#include "update/unpack.h"

#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr int unpackFailed = 2;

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

// Whether `path` (relative, normalised) stays inside the folder `top`.
bool inside(const fs::path& path, const fs::path& top) {
    auto it = path.begin();
    if (it == path.end() || *it != top) return false;
    for (const auto& part : path) {
        if (part == "..") return false;
    }
    return true;
}

// The entry's path with a leading "./" and a trailing "/" taken off; refuses what could leave
// the work folder.
fs::path checkedPath(const char* name) {
    if (!name || !*name) refuse("запис без име");
    std::string text(name);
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

// Checks one entry against the bundle's top folder, which the first entry names.
void checkEntry(archive_entry* entry, const fs::path& path, std::optional<fs::path>& top) {
    const fs::path first = *path.begin();
    if (!top) {
        if (first.extension() != ".app") refuse("записът " + path.string() + " не е в пакет .app");
        top = first;
    }
    if (first != *top) refuse("записът " + path.string() + " е извън пакета " + top->string());

    const auto mode = archive_entry_mode(entry);
    if (mode & (S_ISUID | S_ISGID)) refuse("записът " + path.string() + " иска права на друг потребител");
    if (archive_entry_hardlink(entry)) refuse("твърда връзка " + path.string());
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        break;
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target || !*target || *target == '/') refuse("връзката " + path.string() + " сочи извън пакета");
        auto resolved = (path.parent_path() / target).lexically_normal();
        if (!inside(resolved, *top)) refuse("връзката " + path.string() + " сочи извън пакета");
        break;
    }
    default:
        refuse("записът " + path.string() + " не е файл, папка или връзка");
    }
}

} // namespace

fs::path unpackBundle(std::string_view bytes, const fs::path& into) {
    // First the whole listing: an archive with one bad entry writes nothing at all.
    std::optional<fs::path> top;
    {
        auto in = openArchive(bytes);
        archive_entry* entry = nullptr;
        int status;
        while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
            checkEntry(entry, checkedPath(archive_entry_pathname(entry)), top);
        }
        if (status != ARCHIVE_EOF)
            refuse(archive_error_string(in.get()) ? archive_error_string(in.get()) : "повреден архив");
    }
    if (!top) refuse("архивът е празен");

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
