/*
 * Judges from names and files on disk whether libraries can be found, without loading any of them.
 * For each ELF object of a bundle, the run path is cut down to the folders inside the bundle, and
 * each needed name is looked up there before the caller's `system` is asked. The other half
 * gathers the system's folders by reading the loader's configuration below a given root. Their
 * order is kept throughout, because the lookup returns the first match.
 */
#include "update/library_check.h"

#include "base/files.h"
#include "update/elf_links.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <glob.h>
#include <sstream>

namespace mscan {

namespace {

namespace fs = std::filesystem;

// Includes nest only a few levels in practice; a loop of includes must not hang the check.
constexpr int maxIncludeDepth = 8;
// Far above a configuration of a few folders; a larger file, like one that is no file, names none.
constexpr std::size_t maxConfBytes = 256 * 1024;

// Compares names only and follows no links: with root /b, the path /b/lib/../../c becomes /c,
// whose relative form ../c starts with "..". The root must already be normalised.
bool inside(const fs::path& path, const fs::path& root) {
    auto relative = path.lexically_normal().lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// `conf` is a path as seen from within `root`. Folders are appended in reading order, so those of
// an included file land where its include line stands. A file that cannot be read adds nothing.
void readLoaderConf(const fs::path& root, const fs::path& conf, int depth, std::vector<fs::path>& folders) {
    if (depth > maxIncludeDepth) return;
    // The system's own files, which may be links (Debian's /etc/ld.so.conf.d entries often are).
    auto read = files::read(root / conf.relative_path(), maxConfBytes, files::Links::followed);
    if (!read) return;
    std::istringstream lines(read.content);
    std::string line;
    while (std::getline(lines, line)) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == ',' || c == ':' || c == '\t'; }, ' ');
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (word == "include") {
            while (words >> word) {
                fs::path pattern = fs::path(word).is_absolute() ? fs::path(word) : conf.parent_path() / word;
                glob_t found{};
                if (glob((root / pattern.relative_path()).c_str(), 0, nullptr, &found) == 0) {
                    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                        // Matches carry the root, which the recursive call puts in front again, so
                        // it is taken off here: with root /r, /r/etc/a.conf goes on as
                        // /etc/a.conf.
                        auto relative = fs::path(found.gl_pathv[i]).lexically_relative(root);
                        readLoaderConf(root, "/" / relative, depth + 1, folders);
                    }
                }
                globfree(&found);
            }
        } else if (word != "hwcap") {
            // The first word is already read and is itself a folder, so the loop tests at its end.
            // Relative words are dropped.
            do {
                if (fs::path(word).is_absolute()) folders.push_back(root / fs::path(word).relative_path());
            } while (words >> word);
        }
    }
}

} // namespace

std::vector<fs::path> systemLibraryFolders(const fs::path& root) {
    std::vector<fs::path> folders;
    Dl_info libc{};
    // dladdr names the loaded file that holds the address of fclose; its folder is then looked for
    // below `root` like the others.
    if (dladdr(reinterpret_cast<void*>(&std::fclose), &libc) != 0 && libc.dli_fname) {
        const fs::path file = fs::path(libc.dli_fname);
        if (file.is_absolute()) folders.push_back(root / file.parent_path().relative_path());
    }
    readLoaderConf(root, "/etc/ld.so.conf", 0, folders);
    for (const char* usual : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"})
        folders.push_back(root / fs::path(usual).relative_path());
    // A linear search instead of a sorted set, so the first mention of a folder keeps its place.
    std::vector<fs::path> unique;
    for (auto& folder : folders) {
        folder = folder.lexically_normal();
        if (std::find(unique.begin(), unique.end(), folder) == unique.end()) unique.push_back(folder);
    }
    return unique;
}

fs::path findInFolders(const std::string& name, const std::vector<fs::path>& folders) {
    // A name with a slash is a path, which the loader opens directly instead of searching folders
    // for it.
    if (name.empty() || name.find('/') != std::string::npos) return {};
    std::error_code ec;
    for (const auto& folder : folders) {
        if (fs::is_regular_file(folder / name, ec)) return folder / name;
    }
    return {};
}

bool inFolders(const std::string& name, const std::vector<fs::path>& folders) {
    return !findInFolders(name, folders).empty();
}

std::vector<UnmetLibrary> unmetLibraries(const fs::path& bundle, const SystemLibrary& system) {
    const auto root = bundle.lexically_normal();
    std::vector<UnmetLibrary> unmet;
    for (const auto& object : elfFilesIn(root)) {
        auto links = readElfLinks(object);
        if (!links) {
            // One entry without a library name stands for the whole object, since its needs are
            // unknown.
            unmet.push_back({object, "", "не може да се прочете като ELF"});
            continue;
        }
        // Recognised by file name alone, in whichever folder of the bundle it lies.
        const bool rootHelper = object.filename() == rootHelperName;
        if (rootHelper && !links->runPath.empty()) {
            unmet.push_back(
                {object, "", "търси библиотеки в " + links->runPath.front() + ", а тръгва като root"});
        }
        // A run path folder outside the bundle is left out, so a library found only there is unmet
        // unless `system` allows it.
        std::vector<fs::path> own;
        for (const auto& folder : links->runPath) {
            auto expanded = expandOrigin(folder, object);
            if (inside(expanded, root) || expanded == root) own.push_back(expanded);
        }
        // Links inside the bundle that lead out of it are refused with the rest of its structure.
        for (const auto& name : links->needed) {
            // For the root helper the first part is always true and `system` alone decides; for
            // other objects `system` is asked only when their own folders lack the name.
            if (!(!rootHelper && inFolders(name, own)) && !system(name)) unmet.push_back({object, name, ""});
        }
    }
    return unmet;
}

// Normalises the bundle path as unmetLibraries does, so that the object paths come out relative to
// it. An empty list gives an empty text.
std::string describe(const std::vector<UnmetLibrary>& unmet, const fs::path& bundle) {
    std::string text;
    for (const auto& item : unmet)
        text +=
            item.object.lexically_relative(bundle.lexically_normal()).string() + ": " + item.text() + "\n";
    return text;
}

} // namespace mscan
