/*
 * Case mapping, caseless comparison and character counting for UTF-8 text. The functions that need
 * Unicode rules convert to ICU's UTF-16 string, work there and convert back, so offsets in between
 * count UTF-16 units, not bytes of the input. No state is kept between calls.
 */
#include "base/text.h"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace mscan::text {

namespace {

icu::UnicodeString toUnicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Boundaries of user-perceived characters, as UTF-16 offsets into `s`.
std::vector<int32_t> characterBoundaries(const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<int32_t> bounds;
    // Without a break iterator, code points stand in for characters, so a letter and its combining
    // accent then count as two.
    if (U_FAILURE(status)) {
        for (int32_t i = 0; i <= s.length(); i = s.moveIndex32(i, 1)) {
            bounds.push_back(i);
            // moveIndex32 does not move past the end, so without this break the loop would add the
            // end forever.
            if (i == s.length()) break;
        }
        return bounds;
    }
    it->setText(s);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
        bounds.push_back(b);
    return bounds;
}

} // namespace

std::string lowercased(std::string_view utf8) {
    auto s = toUnicode(utf8);
    s.toLower(icu::Locale::getRoot());
    return toUtf8(s);
}

std::string uppercased(std::string_view utf8) {
    auto s = toUnicode(utf8);
    s.toUpper(icu::Locale::getRoot());
    return toUtf8(s);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Case changes no ASCII letter's byte length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::size_t characterCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    return characterBoundaries(toUnicode(utf8)).size() - 1;
}

std::string lastCharacters(std::string_view utf8, std::size_t n) {
    auto s = toUnicode(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // With n = 0 the start stays at the end and the result is empty.
    int32_t start = s.length();
    if (U_FAILURE(status)) {
        auto bounds = characterBoundaries(s);
        std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
        if (count <= n) return std::string(utf8);
        start = bounds[count - n];
    } else {
        // Walk back from the end: a log tail looks at a few thousand characters of a large file.
        it->setText(s);
        it->last();
        for (std::size_t i = 0; i < n; ++i) {
            int32_t before = it->previous();
            // Reaching the front means there are at most n characters; the input is returned byte
            // for byte, without a round trip through UTF-16. For "abc" and n = 2, previous() gives
            // 2, then 1, and the result is "bc".
            if (before == icu::BreakIterator::DONE || before == 0) return std::string(utf8);
            start = before;
        }
    }
    return toUtf8(s.tempSubString(start));
}

} // namespace mscan::text
