#pragma once
// What an ELF object asks of the dynamic loader: the libraries it needs and where it says to look
// for them, read from the file itself, the way the loader reads them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

struct ElfLinks {
    std::vector<std::string> needed;  // DT_NEEDED, in the file's order
    std::vector<std::string> runPath; // DT_RUNPATH, else DT_RPATH, cut at ':'; $ORIGIN as written
    bool oldStyleRunPath = false;     // the folders came from DT_RPATH, which also serves what they load
};

// The head says ELF: the file's first bytes, without following a link.
bool isElfFile(const std::filesystem::path& file);

// The ELF files in `folder` (and below it when `recursive`), sorted: regular files only, so a link
// is never taken for the file it points to.
std::vector<std::filesystem::path> elfFilesIn(const std::filesystem::path& folder, bool recursive = true);

// The dynamic links of an ELF object of this machine's class and byte order; none when the file
// is no such object or its dynamic section cannot be read. An object without one (a static
// program) has no links.
std::optional<ElfLinks> readElfLinks(const std::filesystem::path& file);

// `folder` with $ORIGIN and ${ORIGIN} replaced by the folder that holds `file`.
std::filesystem::path expandOrigin(const std::string& folder, const std::filesystem::path& file);

} // namespace mscan
