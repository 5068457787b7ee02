#pragma once
// The computer's name as its user knows it: the pretty host name of /etc/machine-info (what the
// desktop's "device name" setting writes), or else the host name.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mscan {

inline constexpr std::string_view machineInfoFile = "/etc/machine-info";
// Far above a file of a few settings; a larger one, like one that is not a file, gives no name.
inline constexpr std::size_t maxMachineInfoBytes = 64 * 1024;

// PRETTY_HOSTNAME of `machineInfo`, else gethostname(); nothing when neither gives a name.
std::optional<std::string> localizedComputerName(const std::filesystem::path& machineInfo = machineInfoFile);

// The value of PRETTY_HOSTNAME in the text of a machine-info file (shell-style assignments, the
// value optionally in single or double quotes, backslash escapes inside double quotes); nothing
// when it is missing or empty.
std::optional<std::string> prettyHostName(std::string_view machineInfoText);

} // namespace mscan
