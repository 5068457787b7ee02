#pragma once
// Whether a bundle's code finds every library it needs: inside the bundle, through each object's
// own run path, or among the libraries that the system provides.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mscan {

// The helper that pkexec runs as root. Its bundle is the user's to write, so it may load nothing
// from there: it carries no run path and needs only the system's libraries.
inline constexpr const char* rootHelperName = "merivantis-scan-trust";

struct UnmetLibrary {
    std::filesystem::path object; // the ELF file, inside the bundle
    std::string library;          // the name it needs; empty when `problem` says what is wrong
    std::string problem;

    // "няма <library>", or the problem, for a person to read.
    std::string text() const { return problem.empty() ? "няма " + library : problem; }
};

// Answers whether a library of this name is the system's to provide.
using SystemLibrary = std::function<bool(const std::string& name)>;

// Every library that an ELF object of `bundle` needs and finds neither in a folder of its own run
// path that lies inside the bundle nor as `system` allows; for the root helper, every run path it
// carries and every library it needs that is not the system's. Files that are not ELF objects
// (texts, pictures, NSS's checksums) need nothing. An object that cannot be read is unmet too.
std::vector<UnmetLibrary> unmetLibraries(const std::filesystem::path& bundle, const SystemLibrary& system);

// The folders where this computer's loader looks when no run path says otherwise: the folder of
// the C library this process runs on, those that /etc/ld.so.conf names (with its includes), and
// the usual /lib64, /usr/lib64, /lib and /usr/lib.
std::vector<std::filesystem::path> systemLibraryFolders(const std::filesystem::path& root = "/");

// The first of `folders` that holds a library of this name (a file, or a link to one), with the
// name; empty when none does.
std::filesystem::path findInFolders(const std::string& name,
                                    const std::vector<std::filesystem::path>& folders);
// Whether one of them does.
bool inFolders(const std::string& name, const std::vector<std::filesystem::path>& folders);

// One line per unmet library, "<object relative to the bundle>: <text>", for a person to read.
std::string describe(const std::vector<UnmetLibrary>& unmet, const std::filesystem::path& bundle);

} // namespace mscan
