#include "tls/computer_name.h"

#include "base/files.h"
#include "base/text.h"

#include <climits>
#include <unistd.h>

namespace mscan {

namespace {

// Undoes the shell quoting that systemd-hostnamed writes: 'text', "text" with \" \\ \$ \` escapes,
// or a bare word with backslash escapes.
std::string unquote(std::string_view value) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < value.size() &&
                   (quote == 0 || std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos)) {
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfoText) {
    std::optional<std::string> found;
    for (const auto& rawLine : text::split(machineInfoText, "\n")) {
        std::string line = text::trimSpaces(rawLine);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        found = unquote(std::string_view(line).substr(key.size())); // a later assignment wins, as in a shell
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> localizedComputerName(const std::filesystem::path& machineInfo) {
    // The system's file, which may be a link (to a read-only image of the system, say).
    if (auto read = files::read(machineInfo, maxMachineInfoBytes, files::Links::followed)) {
        if (auto name = prettyHostName(read.content)) return name;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
    return std::string(host);
}

} // namespace mscan
