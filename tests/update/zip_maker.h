/*
 * Builds a ZIP archive in memory with libarchive and returns its bytes as a string. A test lists
 * the entries it wants, and zipOf writes them in that order with the paths, link targets and modes
 * as given, without judging them; a failed open or header throws.
 */
#pragma once
// ZIP archives written entry by entry, including the kinds a release must never contain.

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace mscan::testing {

struct ZipEntry {
    enum Kind { file, folder, link } kind = file;
    std::string path;
    std::string content; // a file's bytes, a link's target
    // Permission bits only; the file type comes from kind.
    unsigned mode = 0644;
};

inline std::string zipOf(const std::vector<ZipEntry>& entries) {
    // Before the archive, which writes into it until it is freed.
    std::vector<char> buffer(64 << 20);
    // libarchive keeps this up to date as it writes, so it must outlive the archive, just as the
    // buffer must.
    size_t used = 0;
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(out.get());
    // A last block of one byte means that no padding follows the archive's end.
    archive_write_set_bytes_in_last_block(out.get(), 1);
    if (archive_write_open_memory(out.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("zip");
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
        case ZipEntry::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The size has to be known before the header is written, and it bounds the data that
            // follows.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
            break;
        case ZipEntry::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ZipEntry::link:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.content.c_str());
            break;
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(std::string("zip entry: ") + archive_error_string(out.get()));
        if (e.kind == ZipEntry::file && !e.content.empty())
            archive_write_data(out.get(), e.content.data(), e.content.size());
    }
    // Closing writes the central directory, without which the ZIP cannot be read, so the size in
    // used is final only after this.
    archive_write_close(out.get());
    return std::string(buffer.data(), used);
}

} // namespace mscan::testing
