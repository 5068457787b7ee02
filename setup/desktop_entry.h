#pragma once
// Writing values of a desktop entry file (the format of the desktop's application menu and of
// its autostart folder) so that a reader following the Desktop Entry rules gets back exactly
// what was meant, and reading back the keys that the desktop's own settings write into one.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mscan::DesktopEntry {

// A string value as it stands in the file: backslashes doubled, line ends and tabs as "\n", "\r"
// and "\t", so that a reader gets back exactly `value`.
std::string stringValue(std::string_view value);

// One argument of an "Exec" value: quoted, with '"', '`', '$' and '\' escaped inside the quotes,
// '%' doubled (a single one would start a field code), and then escaped once more as every
// string value is (so a backslash of the quoting becomes two). Line ends and tabs become "\n",
// "\r" and "\t". Nothing when the text is not UTF-8 or holds another control character, which no
// entry can carry.
std::optional<std::string> execArgument(std::string_view argument);

// The keys of the "[Desktop Entry]" group, each with its value as written (escapes kept, the
// spaces around "=" left out). Comments, blank lines and the other groups are passed over; of a
// key given twice the last counts, as with GLib's reader.
using Keys = std::map<std::string, std::string, std::less<>>;
Keys keysOf(std::string_view entry);

} // namespace mscan::DesktopEntry
