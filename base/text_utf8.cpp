#include "base/text.h"

// UTF-8 checks, the lossy decoder and the trims, apart from text.cpp so that a program using only
// these links no ICU library: U8_NEXT is macro code from ICU's header alone, and the character sets
// below are fixed instead of asked of u_charType.

#include <cstdint>
#include <unicode/utf8.h>

namespace mscan::text {

namespace {

// Unicode's space separators (category Zs), as ICU 72 gives them. U+180E left the category in
// Unicode 6.3.
bool isSpaceSeparator(UChar32 c) {
    switch (c) {
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool isSpaceOrTab(UChar32 c) {
    return c == 0x09 || isSpaceSeparator(c);
}

// The space separators, U+2028 (the one line separator) and U+2029 (the one paragraph separator),
// U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 || isSpaceSeparator(c);
}

// One forward pass: stepping back (U8_PREV) is a call into ICU's library. An invalid sequence is
// kept like any character the predicate does not drop, so either trim stops at it.
template <typename Predicate>
std::string trim(std::string_view utf8, Predicate drop) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = -1;
    int32_t end = 0;
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && drop(c)) continue;
        if (begin < 0) begin = start;
        end = i;
    }
    if (begin < 0) return {};
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string fromUtf8Lossy(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    auto length = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size() + 16);
    // U8_NEXT consumes one maximal invalid subpart at a time, as the WHATWG decoder does.
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string trimSpaces(std::string_view utf8) {
    return trim(utf8, isSpaceOrTab);
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
    return trim(utf8, isWhitespaceOrNewline);
}

} // namespace mscan::text
