// Unicode rules of the text helpers, as tables: lower-casing, user-perceived characters, the two
// trims (and their fixed character sets against ICU's categories), the lossy decoder and the
// splitting helpers.

#include "base/text.h"

#include <gtest/gtest.h>
#include <string>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <vector>

namespace mscan {
namespace {

// One row of the lower-casing table. The name ends up in the test's full name, so it has to be
// unique within the table and made of ASCII letters, digits or underscores.
struct Mapping {
    const char* name;
    std::string input;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. With it, a failure names the row instead of dumping the struct's bytes.
void PrintTo(const Mapping& c, std::ostream* os) {
    *os << c.name;
}

// Used as the name generator of the suite, so a row can be picked by name, as in
// Text/Lowercased.FollowsUnicodeFullMapping/Ascii, and keeps that name when rows are added before
// it.
std::string caseName(const testing::TestParamInfo<Mapping>& info) {
    return info.param.name;
}

class Lowercased : public testing::TestWithParam<Mapping> {};

TEST_P(Lowercased, FollowsUnicodeFullMapping) {
    EXPECT_EQ(text::lowercased(GetParam().input), GetParam().expected);
}

// The final sigma row needs context: the last capital sigma of a word becomes ς, not σ, so mapping
// one code point at a time cannot pass it.
INSTANTIATE_TEST_SUITE_P(
    Text, Lowercased,
    testing::Values(Mapping{"Ascii", "HP LaserJet MFP", "hp laserjet mfp"},
                    Mapping{"Cyrillic", "СКЕНЕР Епсон Ё", "скенер епсон ё"},
                    Mapping{"LatinWithMarks", "ÄÖÜ ÉÇ", "äöü éç"},
                    // Without a Turkish tailoring, the dotted capital I keeps its dot as a mark.
                    Mapping{"DottedCapitalI", "İ", "i\u0307"}, Mapping{"SharpSStays", "Straße", "straße"},
                    Mapping{"CapitalSharpS", "\u1E9E", "ß"}, Mapping{"GreekFinalSigma", "ΟΔΟΣ", "οδος"},
                    Mapping{"DigitsAndSymbols", "A4 300 DPI (USB)", "a4 300 dpi (usb)"},
                    Mapping{"Empty", "", ""}),
    caseName);

// Upper-casing can also lengthen a text: the six letters of "straße" become the seven of
// "STRASSE".
TEST(Text, UppercasedMapsEveryScript) {
    EXPECT_EQ(text::uppercased("get /Next?a=b"), "GET /NEXT?A=B");
    EXPECT_EQ(text::uppercased("äб"), "ÄБ");
    EXPECT_EQ(text::uppercased("straße"), "STRASSE");
    EXPECT_EQ(text::uppercased("optıons"), "OPTIONS"); // the dotless i has the capital I
}

// The count is in user-perceived characters, which is neither bytes nor code points.
struct Characters {
    const char* name;
    std::string input;
    std::size_t count;
};

void PrintTo(const Characters& c, std::ostream* os) {
    *os << c.name;
}

class CharacterCount : public testing::TestWithParam<Characters> {};

TEST_P(CharacterCount, CountsUserPerceivedCharacters) {
    EXPECT_EQ(text::characterCount(GetParam().input), GetParam().count);
}

// The family row is five code points in 18 bytes, three emoji of four bytes and two joiners of
// three, yet counts as 1. Flags pair up from the start of their run, so four regional indicators
// make 2. In "a\r\nb\r\n" each CR LF is one character, giving 4.
INSTANTIATE_TEST_SUITE_P(
    Text, CharacterCount,
    testing::Values(Characters{"Empty", "", 0}, Characters{"Ascii", "scan", 4},
                    Characters{"Cyrillic", "Здравей", 7}, Characters{"CombiningAcute", "е\u0301", 1},
                    Characters{"TwoCombiningMarks", "a\u0308\u0304b", 2}, Characters{"CrLfIsOne", "\r\n", 1},
                    Characters{"LfCrIsTwo", "\n\r", 2}, Characters{"LinesWithCrLf", "a\r\nb\r\n", 4},
                    Characters{"SkinTone", "\U0001F44D\U0001F3FD", 1},
                    Characters{"ZwjFamily", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
                    Characters{"TwoFlags", "\U0001F1E7\U0001F1EC\U0001F1E9\U0001F1EA", 2},
                    Characters{"DecomposedHangul", "\u1112\u1161\u11AB", 1}),
    [](const testing::TestParamInfo<Characters>& info) { return std::string(info.param.name); });

// Here n counts user-perceived characters, so the expected text may hold many more bytes than n.
struct Last {
    const char* name;
    std::string input;
    std::size_t n;
    std::string expected;
};

void PrintTo(const Last& c, std::ostream* os) {
    *os << c.name;
}

class LastCharacters : public testing::TestWithParam<Last> {};

// The result is always a tail of the input. When n reaches or exceeds the number of characters the
// whole text comes back, and 0 gives an empty one.
TEST_P(LastCharacters, CutsAtCharacterBoundaries) {
    EXPECT_EQ(text::lastCharacters(GetParam().input, GetParam().n), GetParam().expected);
}

// Where a cut may fall can depend on what stands before it: of four regional indicators the last
// character is the second pair, never a single indicator or the middle two.
INSTANTIATE_TEST_SUITE_P(
    Text, LastCharacters,
    testing::Values(Last{"Shorter", "abc", 5, "abc"}, Last{"Exactly", "abc", 3, "abc"},
                    Last{"Longer", "abcdef", 2, "ef"}, Last{"Zero", "abc", 0, ""}, Last{"Empty", "", 3, ""},
                    Last{"KeepsCombiningMark", "xyе\u0301", 1, "е\u0301"},
                    Last{"KeepsCrLfTogether", "a\r\n", 1, "\r\n"},
                    Last{"KeepsZwjSequence", "ab\U0001F468\u200D\U0001F469\u200D\U0001F467", 2,
                         "b\U0001F468\u200D\U0001F469\u200D\U0001F467"},
                    Last{"KeepsFlagPairs", "\U0001F1E7\U0001F1EC\U0001F1E9\U0001F1EA", 1,
                         "\U0001F1E9\U0001F1EA"},
                    Last{"Cyrillic", "Грешка при сканиране", 9, "сканиране"}),
    [](const testing::TestParamInfo<Last>& info) { return std::string(info.param.name); });

// Each line is six characters in 13 bytes: three letters, a space, the accented letter and CR LF.
// The text is therefore 120000 characters long, and its last 3000 are exactly 500 lines.
TEST(Text, LastCharactersOfALargeTextMatchesItsCount) {
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "ред е\u0301\r\n";
    auto last = text::lastCharacters(big, 3000);
    // Both checks are needed: the count alone would accept other text of the same length, and the
    // suffix alone would accept a tail of a different length.
    EXPECT_EQ(text::characterCount(last), 3000u);
    EXPECT_TRUE(big.ends_with(last));
}

// One input with the result of both trims. The second set contains the first, so the second result
// is never longer.
struct Trim {
    const char* name;
    std::string input;
    std::string spaces;     // trimSpaces
    std::string whitespace; // trimWhitespaceAndNewlines
};

void PrintTo(const Trim& c, std::ostream* os) {
    *os << c.name;
}

class Trims : public testing::TestWithParam<Trim> {};

TEST_P(Trims, RemoveExactlyTheirCharacterSets) {
    EXPECT_EQ(text::trimSpaces(GetParam().input), GetParam().spaces);
    EXPECT_EQ(text::trimWhitespaceAndNewlines(GetParam().input), GetParam().whitespace);
}

// In the mixed row, the spaces-only trim drops the first space and stops at the CR; at the other
// end the line feed shields the no-break space before it. The wider trim passes through all of
// them and leaves "x y".
INSTANTIATE_TEST_SUITE_P(
    Text, Trims,
    testing::Values(Trim{"Nothing", "abc", "abc", "abc"}, Trim{"Empty", "", "", ""},
                    Trim{"OnlySpaces", " \t ", "", ""}, Trim{"SpacesAndTabs", " \t a b \t ", "a b", "a b"},
                    Trim{"NoBreakAndIdeographicSpace", "\u00A0x\u3000", "x", "x"},
                    Trim{"EmAndMathSpace", "\u2003x\u205F", "x", "x"},
                    Trim{"LineFeedsOnlyInTheSecond", "\r\nx\n", "\r\nx\n", "x"},
                    Trim{"VerticalTabAndFormFeed", "\v\fx\v", "\v\fx\v", "x"},
                    Trim{"NextLine", "\u0085x\u0085", "\u0085x\u0085", "x"},
                    Trim{"LineAndParagraphSeparators", "\u2028x\u2029", "\u2028x\u2029", "x"},
                    Trim{"MixedEnds", " \r\n\t x y\u00A0\n", "\r\n\t x y\u00A0\n", "x y"},
                    // Not white space in either set: zero width space, byte order mark, file separator.
                    Trim{"ZeroWidthSpaceStays", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
                    Trim{"ByteOrderMarkStays", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
                    Trim{"FileSeparatorStays", "\x1Cx", "\x1Cx", "\x1Cx"},
                    Trim{"InnerKept", "a \n b", "a \n b", "a \n b"},
                    Trim{"StopsAtInvalidBytes", " \xFF ", "\xFF", "\xFF"},
                    // Truncated sequences stop both trims; the first is U+2028 less its last byte.
                    Trim{"InvalidSequencesAtTheEnds", "\xE2\x80 x \xF0\x9F\x98", "\xE2\x80 x \xF0\x9F\x98",
                         "\xE2\x80 x \xF0\x9F\x98"},
                    // A stray lead byte ends before the separator that follows it, which is removed.
                    Trim{"SeparatorsNextToInvalidBytes", "\u3000\x80\u00A0x\u00A0\xE2\u2029\u3000",
                         "\x80\u00A0x\u00A0\xE2\u2029", "\x80\u00A0x\u00A0\xE2"},
                    // A space separator until Unicode 6.3, a format character since.
                    Trim{"MongolianVowelSeparatorStays", "\u180Ex\u180E", "\u180Ex\u180E", "\u180Ex\u180E"}),
    [](const testing::TestParamInfo<Trim>& info) { return std::string(info.param.name); });

// The trims' fixed sets are the categories ICU gives, over every code point.
TEST(Text, TrimsDropExactlyIcusSeparators) {
    // Differences are collected rather than asserted one by one, so a failure shows the full list
    // of code points in a single message.
    std::vector<UChar32> spacesDiffer, whitespaceDiffers;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates have no valid UTF-8 form, so they cannot be encoded for the trims.
        if (U_IS_SURROGATE(c)) continue;
        char bytes[U8_MAX_LENGTH];
        int32_t length = 0;
        // The macro advances length by the one to four bytes it writes and does not check the
        // buffer, which is why the buffer has U8_MAX_LENGTH bytes.
        U8_APPEND_UNSAFE(bytes, length, c);
        // The length is passed explicitly because the bytes have no terminator and code point 0 is
        // itself a zero byte.
        std::string utf8(bytes, static_cast<std::size_t>(length));
        auto type = u_charType(c);
        // The tab is a control character to ICU, so its category alone would leave it out. The
        // same holds for U+000A to U+000D and U+0085 below.
        bool space = c == 0x09 || type == U_SPACE_SEPARATOR;
        bool whitespace = space || (c >= 0x0A && c <= 0x0D) || c == 0x85 || type == U_LINE_SEPARATOR ||
                          type == U_PARAGRAPH_SEPARATOR;
        // A text of one code point trims to nothing exactly when that code point is in the set.
        if (text::trimSpaces(utf8).empty() != space) spacesDiffer.push_back(c);
        if (text::trimWhitespaceAndNewlines(utf8).empty() != whitespace) whitespaceDiffers.push_back(c);
    }
    EXPECT_EQ(spacesDiffer, std::vector<UChar32>{});
    EXPECT_EQ(whitespaceDiffers, std::vector<UChar32>{});
}

struct Decode {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const Decode& c, std::ostream* os) {
    *os << c.name;
}

class FromUtf8Lossy : public testing::TestWithParam<Decode> {};

// Each maximal invalid subpart becomes one U+FFFD, the practice of the Unicode standard and WHATWG.
TEST_P(FromUtf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    EXPECT_EQ(text::fromUtf8Lossy(GetParam().input), GetParam().expected);
    // Decoding leaves valid text unchanged and always alters invalid text, so a row's validity
    // follows from comparing its two strings.
    EXPECT_EQ(text::isValidUtf8(GetParam().input), GetParam().input == GetParam().expected);
    EXPECT_TRUE(text::isValidUtf8(text::fromUtf8Lossy(GetParam().input)));
}

// A macro, so that it joins neighbouring literals. Keeping the literals apart also ends the hex
// escape: within one literal, a "b" or "d" after \xBD would be read as another hex digit.
#define FFFD "\xEF\xBF\xBD"

// In the last row F1 80 80, E1 80 and C2 are each the start of a sequence that breaks off, so each
// gives one replacement. Overlong and surrogate forms are already invalid at their second byte, so
// every byte is replaced separately: E0 80 AF gives three.
INSTANTIATE_TEST_SUITE_P(
    Text, FromUtf8Lossy,
    testing::Values(
        Decode{"Valid", "Скенер € \U0001F44D", "Скенер € \U0001F44D"}, Decode{"Empty", "", ""},
        Decode{"LoneContinuation", "a\x80z", "a" FFFD "z"}, Decode{"TwoContinuations", "\x80\xBF", FFFD FFFD},
        Decode{"InvalidLeadByte", "\xFF", FFFD}, Decode{"OverlongTwoBytes", "\xC0\xAF", FFFD FFFD},
        Decode{"OverlongThreeBytes", "\xE0\x80\xAF", FFFD FFFD FFFD},
        Decode{"Surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
        Decode{"AboveMaximum", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        Decode{"TruncatedThreeBytes", "\xE2\x82", FFFD},
        Decode{"TruncatedFourBytesAtEnd", "ok\xF0\x9F\x98", "ok" FFFD},
        Decode{"TruncatedBeforeAscii", "\xE2\x82z", FFFD "z"}, Decode{"BetweenValid", "€\x80€", "€" FFFD "€"},
        // The example of the Unicode standard's table of maximal subparts.
        Decode{"UnicodeTableExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
               "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"}),
    [](const testing::TestParamInfo<Decode>& info) { return std::string(info.param.name); });

struct Split {
    const char* name;
    std::string input;
    std::string separator;
    bool dropEmpty;
    std::vector<std::string> pieces;
};

void PrintTo(const Split& c, std::ostream* os) {
    *os << c.name;
}

class Splits : public testing::TestWithParam<Split> {};

TEST_P(Splits, KeepsOrDropsEmptyPieces) {
    const auto& c = GetParam();
    EXPECT_EQ(text::split(c.input, c.separator, c.dropEmpty), c.pieces);
    // Joining restores the input only if no piece was dropped: "a,,b" without its empty piece
    // would come back as "a,b".
    if (!c.dropEmpty && !c.separator.empty()) {
        EXPECT_EQ(text::join(c.pieces, c.separator), c.input);
    }
}

// Matches are taken from the left and do not overlap: "aaa" split by "aa" matches at 0 and goes on
// at 2, leaving "" and "a". Empty text is one empty piece, or none when empty pieces are dropped.
INSTANTIATE_TEST_SUITE_P(
    Text, Splits,
    testing::Values(Split{"Simple", "a,b,c", ",", false, {"a", "b", "c"}},
                    Split{"EmptyInside", "a,,b", ",", false, {"a", "", "b"}},
                    Split{"EmptyInsideDropped", "a,,b", ",", true, {"a", "b"}},
                    Split{"EmptyText", "", ",", false, {""}}, Split{"EmptyTextDropped", "", ",", true, {}},
                    Split{"OnlySeparator", ",", ",", false, {"", ""}},
                    Split{"TrailingSeparator", "a=1\nb=2\n", "\n", false, {"a=1", "b=2", ""}},
                    Split{"LongSeparator", "a::b::", "::", false, {"a", "b", ""}},
                    Split{"OverlappingSeparator", "aaa", "aa", false, {"", "a"}},
                    Split{"NoSeparatorFound", "abc", ";", false, {"abc"}},
                    Split{"EmptySeparator", "abc", "", false, {"abc"}}),
    [](const testing::TestParamInfo<Split>& info) { return std::string(info.param.name); });

TEST(Text, JoinAndReplaceAll) {
    EXPECT_EQ(text::join({}, ","), "");
    // An empty list and a list of one empty piece join to the same text, so joining cannot tell
    // them apart.
    EXPECT_EQ(text::join({""}, ","), "");
    EXPECT_EQ(text::join({"a", "", "b"}, "--"), "a----b");

    EXPECT_EQ(text::replaceAll("a\r\nb\r\n\r\n", "\r\n", "\n"), "a\nb\n\n");
    EXPECT_EQ(text::replaceAll("aaa", "aa", "b"), "ba");
    // Replaced text is not searched again; otherwise a replacement that contains the pattern would
    // never end.
    EXPECT_EQ(text::replaceAll("a", "a", "aa"), "aa");
    // An empty pattern matches nothing, so the text is returned as it was.
    EXPECT_EQ(text::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(text::replaceAll("", "a", "b"), "");
}

} // namespace
} // namespace mscan
