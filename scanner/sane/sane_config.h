#pragma once
// Where SANE looks for its configuration, and which backends it loads from there: the same search
// path and the same reading of dll.conf and dll.d/ as SANE's own dynamic-loading backend, so that
// discovery can list each backend on its own.

#include "scanner/sane/sane_api.h"

#include <filesystem>
#include <string>
#include <vector>

namespace mscan::SaneConfig {

// SANE's built-in configuration folders, searched when SANE_CONFIG_DIR is unset or ends with ':'.
inline constexpr const char* defaultDirs = ".:/etc/sane.d";

// The folders searched, in order, for a value of SANE_CONFIG_DIR (null when it is unset).
std::vector<std::filesystem::path> searchPath(const char* saneConfigDir);

// The backends named by dll.d/ (the first such folder on the path, its files in name order) and then by
// the first dll.conf on the path; each once, in the order first named.
std::vector<std::string> backends(const std::vector<std::filesystem::path>& path);

// A line of dll.aliases: the device SANE lists as `listed` goes by `shown` instead, or is hidden
// when `shown` is empty.
struct Alias {
    std::string listed;
    std::string shown;
};

// The aliases of the first dll.aliases on the path.
std::vector<Alias> aliases(const std::vector<std::filesystem::path>& path);

// Renames and hides `devices` as the aliases say, the way SANE does for its own listings.
void applyAliases(const std::vector<Alias>& aliases, std::vector<sane::DeviceInfo>& devices);

} // namespace mscan::SaneConfig
