/*
 * Lists a bundle folder and all that lies below it, sorts the list and turns each path into one
 * ZIP entry through libarchive. The kind lstat reports decides what an entry carries: nothing more
 * for a folder, a target for a link, the whole content for a file. Any failure returns its message
 * at once and leaves the part already written on disk, so the caller has to remove it.
 */
#include "tools/release/bundle_zip.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace mscan::release {

namespace {

struct Free {
    void operator()(archive* a) const { archive_write_free(a); }
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The error text is null when libarchive recorded none, and a std::string cannot be built from
// null.
std::string archiveError(archive* a, const std::string& what) {
    const char* message = archive_error_string(a);
    return what + ": " + (message ? message : "непозната грешка");
}

} // namespace

std::string zipBundle(const std::filesystem::path& bundle, const std::filesystem::path& zip) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> items{bundle};
    for (auto it = fs::recursive_directory_iterator(bundle, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        items.push_back(it->path());
    if (ec) return "папката " + bundle.string() + " не може да се прочете: " + ec.message();
    // Directory iteration has no defined order. The root stays first, and as paths compare element
    // by element, a folder comes before what it holds.
    std::sort(items.begin() + 1, items.end());

    std::unique_ptr<archive, Free> out(archive_write_new());
    if (archive_write_set_format_zip(out.get()) != ARCHIVE_OK ||
        archive_write_open_filename(out.get(), zip.c_str()) != ARCHIVE_OK) {
        return archiveError(out.get(), zip.string());
    }
    const fs::path top = bundle.filename();
    for (const auto& item : items) {
        // lstat describes a link itself, so a link to a folder is stored as a link.
        struct stat st {};
        if (lstat(item.c_str(), &st) != 0) return item.string() + ": не може да се прочете";
        std::unique_ptr<archive_entry, Free> entry(archive_entry_new());
        // For the bundle "b/X.app" the root is relative as ".", and "X.app/." normalises to
        // "X.app/", already with its slash; "b/X.app/Contents" becomes "X.app/Contents" and gets
        // one below.
        auto name = top / item.lexically_relative(bundle);
        std::string pathname = name.lexically_normal().string();
        if (S_ISDIR(st.st_mode) && pathname.back() != '/') pathname += "/";
        archive_entry_set_pathname(entry.get(), pathname.c_str());
        archive_entry_set_perm(entry.get(), st.st_mode & 0777);
        archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
        std::string content;
        if (S_ISDIR(st.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else if (S_ISLNK(st.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), fs::read_symlink(item, ec).c_str());
            if (ec) return item.string() + ": " + ec.message();
        } else if (S_ISREG(st.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            std::ifstream in(item, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
            if (!in && !in.eof()) return item.string() + ": не може да се прочете";
            // Set before the header is written, and taken from the bytes read, so header and data
            // agree.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        } else {
            return item.string() + ": в пакета има нещо, което не е файл, папка или връзка";
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            return archiveError(out.get(), pathname);
        if (!content.empty() && archive_write_data(out.get(), content.data(), content.size()) !=
                                    static_cast<la_ssize_t>(content.size())) {
            return archiveError(out.get(), pathname);
        }
    }
    // Closing writes the central directory, so it can still fail here; left to the deleter, that
    // result would be lost.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return archiveError(out.get(), zip.string());
    return {};
}

} // namespace mscan::release
