/*
 * Reads the ini text line by line into one current section, which goes to collect() when the next
 * header or the end of the text closes it, so Path and IsRelative may come in either order.
 */
#include "tls/firefox_profiles.h"

#include "base/text.h"

#include <algorithm>
#include <optional>
#include <string>

namespace mscan::firefoxProfiles {

namespace {

namespace fs = std::filesystem;

struct Section {
    bool profile = false;
    std::optional<std::string> path;
    bool relative = true; // Firefox writes IsRelative=1 for the profiles it makes itself
};

void collect(const Section& section, const fs::path& base, std::vector<fs::path>& out) {
    if (!section.profile || !section.path || section.path->empty()) return;
    fs::path folder = section.relative ? base / *section.path : fs::path(*section.path);
    // Works on the path's text alone, without touching the disk, so that a/./b and a/b count as
    // one folder in the duplicate check below.
    folder = folder.lexically_normal();
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
}

} // namespace

std::vector<fs::path> parse(std::string_view ini, const fs::path& base) {
    std::vector<fs::path> profiles;
    Section section;
    for (const auto& raw : text::split(ini, "\n")) {
        std::string line = text::trimWhitespaceAndNewlines(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            collect(section, base, profiles);
            section = {};
            section.profile = line.rfind("[Profile", 0) == 0 && line.back() == ']';
            continue;
        }
        // Only the first equals sign splits the line: Path=a=b gives the path a=b.
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = text::trimSpaces(line.substr(0, equals));
        std::string value = text::trimSpaces(line.substr(equals + 1));
        if (key == "Path") section.path = value;
        if (key == "IsRelative") section.relative = value != "0";
    }
    // No header follows the last section, so without this call its profile would be lost.
    collect(section, base, profiles);
    return profiles;
}

} // namespace mscan::firefoxProfiles
