/*
 * Turns a SANE_CONFIG_DIR value into an ordered folder list, then reads backend names and hidden
 * devices from the files found along it. Folder order decides which file wins, so the list from
 * searchPath must reach the other two functions unsorted. Nothing is cached: each call reads the
 * disk again, and missing files simply contribute no entries.
 */
#include "scanner/sane/sane_config.h"

#include "base/text.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace mscan::SaneConfig {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> split(const std::string& list) {
    std::vector<fs::path> dirs;
    for (const auto& dir : text::split(list, ":"))
        dirs.emplace_back(dir);
    return dirs;
}

// The backend a line of dll.conf names: its first word (a quoted one may hold spaces), up to any '#'.
std::string backendOn(const std::string& line) {
    std::string rest = text::trimWhitespaceAndNewlines(line);
    std::string word;
    if (!rest.empty() && rest.front() == '"') {
        auto close = rest.find('"', 1);
        // The name starts at index 1, so its length is close - 1: for "ab" in quotes, close is 3
        // and two characters are taken. Without a closing quote the rest of the line is taken.
        word = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        word = rest.substr(0, rest.find_first_of(" \t"));
    }
    // A comment line yields an empty name, which readList skips; net#x yields net.
    return word.substr(0, word.find('#'));
}

void readList(const fs::path& file, std::vector<std::string>& names) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string name = backendOn(line);
        // The loader itself is no backend of its own.
        if (name.empty() || name == "dll") continue;
        // `names` carries over between calls, so a repeat in a later file keeps its first
        // position.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
}

bool isFile(const fs::path& path) {
    std::error_code error;
    // With the error_code overload, a missing or inaccessible path gives false instead of
    // throwing.
    return fs::is_regular_file(path, error);
}

// The first file called `name` on the path, as SANE opens its configuration files.
std::optional<fs::path> firstOnPath(const std::vector<fs::path>& path, const std::string& name) {
    for (const auto& dir : path) {
        if (isFile(dir / name)) return dir / name;
    }
    return std::nullopt;
}

} // namespace

std::vector<fs::path> searchPath(const char* saneConfigDir) {
    if (!saneConfigDir) return split(defaultDirs);
    std::string value = saneConfigDir;
    // The trailing colon already separates the defaults: /a: becomes /a:.:/etc/sane.d.
    if (!value.empty() && value.back() == ':') value += defaultDirs;
    return split(value);
}

std::vector<std::string> backends(const std::vector<fs::path>& path) {
    std::vector<std::string> names;
    for (const auto& dir : path) {
        std::error_code error;
        fs::directory_iterator entries(dir / "dll.d", error);
        // A folder without a readable dll.d/ is passed over, and the next one is tried.
        if (error) continue;
        std::vector<fs::path> files;
        for (const auto& entry : entries) {
            std::string name = entry.path().filename().string();
            // Hidden files and editors' backups are skipped.
            if (name.front() == '.' || name.back() == '~' || name.back() == '#') continue;
            if (isFile(entry.path())) files.push_back(entry.path());
        }
        // Directory iteration has no specified order; sorting keeps the backend order stable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            readList(file, names);
        break; // only the first dll.d/ on the path counts
    }
    // Searched from the start of the path again, so dll.conf may come from another folder than
    // dll.d/.
    if (auto conf = firstOnPath(path, "dll.conf")) readList(*conf, names);
    return names;
}

std::set<std::string> hiddenDevices(const std::vector<fs::path>& path) {
    std::set<std::string> hidden;
    auto aliases = firstOnPath(path, "dll.aliases");
    if (!aliases) return hidden;
    std::ifstream in(*aliases);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string command, name;
        // A hide line with no device after it fails the extraction and adds nothing.
        if (words >> command >> name && command == "hide") hidden.insert(name);
    }
    return hidden;
}

} // namespace mscan::SaneConfig
