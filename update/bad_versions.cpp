#include "update/bad_versions.h"

#include "base/files.h"
#include "base/text.h"
#include "core/app_info.h"

#include <system_error>

namespace mscan::BadVersions {

std::filesystem::path file() {
    return AppInfo::dataDir() / "bad-versions.txt";
}

std::vector<std::string> all() {
    auto read = files::read(file(), maxBytes);
    if (!read) return {};
    return text::split(read.content, "\n", true);
}

void add(std::string_view version) {
    auto versions = all();
    versions.emplace_back(version);
    // The data folder may not exist yet on a computer where nothing else was written.
    std::error_code ec;
    std::filesystem::create_directories(file().parent_path(), ec);
    files::replaceAtomically(file(), text::join(versions, "\n"));
}

} // namespace mscan::BadVersions
