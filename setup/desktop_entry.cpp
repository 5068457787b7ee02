/*
 * Writes text as values of a desktop entry and reads an entry back into a map. Writing escapes,
 * but reading leaves values as they stand, so a value read back must not be escaped again.
 */
#include "setup/desktop_entry.h"

#include "base/text.h"

namespace mscan::DesktopEntry {

// The escapes of every string value are applied last: a reader undoes them first.
std::string stringValue(std::string_view value) {
    return text::backslashEscaped(value);
}

std::optional<std::string> execArgument(std::string_view argument) {
    if (!text::isValidUtf8(argument)) return std::nullopt;
    std::string quoted = "\"";
    for (char c : argument) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get refused as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The order matters: a$b is first quoted as "a\$b", then its backslash doubles to give
    // "a\\$b".
    return text::backslashEscaped(quoted);
}

Keys keysOf(std::string_view entry) {
    Keys keys;
    bool inGroup = false;
    for (const auto& line : text::split(entry, "\n")) {
        const std::string trimmed = text::trimSpaces(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.front() == '[') {
            inGroup = trimmed == "[Desktop Entry]";
            continue;
        }
        // Only the first '=' splits: Exec=a b=c gives the key Exec and the value a b=c.
        const auto equals = trimmed.find('=');
        if (!inGroup || equals == std::string::npos) continue;
        keys.insert_or_assign(text::trimSpaces(std::string_view(trimmed).substr(0, equals)),
                              text::trimSpaces(std::string_view(trimmed).substr(equals + 1)));
    }
    return keys;
}

} // namespace mscan::DesktopEntry
