#pragma once
// The reading side of a desktop entry's "Exec" value, as the Desktop Entry rules give it, written
// from those rules for the tests: first the escapes of a string value are undone, then the value
// is split into arguments (double quotes group, and inside them a backslash keeps the next '"',
// '`', '$' or '\'), then "%%" becomes "%". Nothing when the value breaks the rules (an open quote,
// a reserved character outside quotes, a field code).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::testing {

// A place of the bundle whose path holds what an entry's "Exec" must quote.
struct PathCase {
    std::string name;
    std::string folder; // the folder that holds the bundle, inside the test's directory
    friend void PrintTo(const PathCase& c, std::ostream* out) { *out << c.folder; }
};

// The value of `key` in the entry, as written (still escaped).
inline std::optional<std::string> entryValue(std::string_view entry, std::string_view key) {
    std::size_t at = 0;
    while (at < entry.size()) {
        std::size_t end = entry.find('\n', at);
        if (end == std::string_view::npos) end = entry.size();
        const std::string_view line = entry.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

inline std::optional<std::string> unescapeString(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

inline std::optional<std::vector<std::string>> parseExec(std::string_view value) {
    auto unescaped = unescapeString(value);
    if (!unescaped) return std::nullopt;
    const std::string_view reserved = "\t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    const std::string& s = *unescaped;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ') {
            if (inArgument) arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            inArgument = true;
            for (++i;; ++i) {
                if (i == s.size()) return std::nullopt;
                if (s[i] == '"') break;
                if (s[i] == '\\') {
                    if (i + 1 == s.size()) return std::nullopt;
                    char next = s[i + 1];
                    if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                    current += next;
                    ++i;
                } else if (s[i] == '`' || s[i] == '$') {
                    return std::nullopt;
                } else {
                    current += s[i];
                }
            }
        } else if (reserved.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            inArgument = true;
            current += c;
        }
    }
    if (inArgument) arguments.push_back(current);
    for (auto& argument : arguments) {
        std::string expanded;
        for (std::size_t i = 0; i < argument.size(); ++i) {
            if (argument[i] != '%') {
                expanded += argument[i];
            } else if (i + 1 < argument.size() && argument[i + 1] == '%') {
                expanded += '%';
                ++i;
            } else {
                return std::nullopt; // a field code: not ours to write
            }
        }
        argument = expanded;
    }
    return arguments;
}

} // namespace mscan::testing
