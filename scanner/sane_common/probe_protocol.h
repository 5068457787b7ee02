#pragma once
// How the agent and the probe helper talk. The agent asks, one request a line: "list" (every
// device) or "local" (with SANE's local-only flag). The helper answers each request with a listing
// per backend and an end, one report a line:
//   backend <TAB> name          a backend's listing begins
//   device <TAB> name <TAB> vendor <TAB> model <TAB> type
//   done                        the backend's listing is complete
//   failed <TAB> text           the backend could not list (SANE's status text, or why it could not load)
//   end                         every backend has answered the request
// Fields escape backslash, tab, carriage return and line feed with a backslash, so that a device's
// own strings cannot break a line apart.

#include "scanner/sane_common/sane_device_info.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mscan::ProbeProtocol {

// A line longer than this is not read as a report (no real device names come near it).
inline constexpr std::size_t maxLine = 16 * 1024;

inline constexpr std::string_view listRequest = "list";
inline constexpr std::string_view localRequest = "local";

std::string backendLine(std::string_view backend);
std::string deviceLine(const sane::DeviceInfo& device);
std::string doneLine();
std::string failedLine(std::string_view text);
std::string endLine();

struct Report {
    enum class Kind { backend, device, done, failed, end };
    Kind kind;
    std::string text; // the backend's name, or the failure's text
    sane::DeviceInfo device;
};

// One line without its line feed; none when it is not a report.
std::optional<Report> parse(std::string_view line);

} // namespace mscan::ProbeProtocol
