#pragma once
// Text helpers over UTF-8 strings, with Unicode's own rules from ICU where letters, characters or
// spaces are concerned. The UTF-8 checks and the trims (text_utf8.cpp) and the byte helpers
// (text_pieces.cpp) call no ICU library, so a program using only these does not load it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::text {

// Unicode lower-case mapping (full mapping, no locale tailoring): "ÄБC" gives "äбc".
std::string lowercased(std::string_view utf8);
// Unicode upper-case mapping (full mapping, no locale tailoring): "straße" gives "STRASSE".
std::string uppercased(std::string_view utf8);

// Whether the two texts are equal when ASCII letters are compared without their case (header
// names, fixed keywords); other characters must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// User-perceived characters (extended grapheme clusters): "е\u0301" counts as one.
std::size_t characterCount(std::string_view utf8);
// The last `n` user-perceived characters, or the whole text when it has no more than `n`.
std::string lastCharacters(std::string_view utf8, std::size_t n);

bool isValidUtf8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string fromUtf8Lossy(std::string_view bytes);

// Removes spaces and tabs (the Unicode space separators and U+0009) from both ends.
std::string trimSpaces(std::string_view utf8);
// Removes white space and line ends (space separators, line and paragraph separators,
// U+0009 to U+000D and U+0085) from both ends.
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Splits at every occurrence of `separator`; empty pieces are kept unless `dropEmpty`.
std::vector<std::string> split(std::string_view text, std::string_view separator, bool dropEmpty = false);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// Backslash, tab, line feed and carriage return each written as a backslash and "\\", "t", "n" or "r";
// every other byte as it is. The escapes of desktop entries and of this program's own line formats.
std::string backslashEscaped(std::string_view text);

} // namespace mscan::text
