#pragma once
// Where SANE looks for its configuration, and which backends it loads from there: the same search
// path and the same reading of dll.conf and dll.d/ as SANE's own dynamic-loading backend, so that
// discovery can list each backend on its own.

#include <filesystem>
#include <set>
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

// The devices that the first dll.aliases on the path hides ("hide <backend>:<device>"). Its other
// lines give devices other SANE names; those are not taken over: a device is shown by its maker and
// model, SANE opens it by its own name as well, and that name tells how the device is reached.
std::set<std::string> hiddenDevices(const std::vector<std::filesystem::path>& path);

} // namespace mscan::SaneConfig
