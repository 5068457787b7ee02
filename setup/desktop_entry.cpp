#include "setup/desktop_entry.h"

#include "base/text.h"

namespace mscan::DesktopEntry {

namespace {

// The escapes of every string value, applied last: a reader undoes them first.
std::string escapeString(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string stringValue(std::string_view value) {
    return escapeString(value);
}

std::optional<std::string> execArgument(std::string_view argument) {
    if (!text::isValidUtf8(argument)) return std::nullopt;
    std::string quoted = "\"";
    for (char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escapeString(quoted);
}

} // namespace mscan::DesktopEntry
