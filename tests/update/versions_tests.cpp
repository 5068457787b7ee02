/*
 * Pins down, as two tables, which texts the updater reads as versions and when one version counts
 * as newer than another. Each row becomes a test of its own, named by caseName from its place and
 * its text.
 */
#include "update/updater.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace mscan {
namespace {

// "1.0.1" → "1_0_1", with the case's place first so that names stay unique.
std::string caseName(std::size_t index, std::string text) {
    // GoogleTest accepts only letters, digits and underscores in a parameter's name.
    for (auto& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // "1..0" and "1. 0" both turn into "1__0", and only the number in front keeps their test names
    // apart.
    return "c" + std::to_string(index) + "_" + text;
}

struct VersionCase {
    const char* text;
    bool valid;
};
class IsVersion : public ::testing::TestWithParam<VersionCase> {};
TEST_P(IsVersion, ReadsDotSeparatedIntegers) {
    EXPECT_EQ(Updater::isVersion(GetParam().text), GetParam().valid) << GetParam().text;
}
// Empty pieces are passed over, so "1..0" and "1.0." count, but a lone "1" is too short. One sign
// before a number is allowed, two are not. The largest signed 64-bit number, 9223372036854775807,
// still fits; a longer one makes the text invalid.
INSTANTIATE_TEST_SUITE_P(Versions, IsVersion,
                         ::testing::Values(VersionCase{"1.0.1", true}, VersionCase{"1.0", true},
                                           VersionCase{"1..0", true}, VersionCase{"+1.-2", true},
                                           VersionCase{"1", false}, VersionCase{"1.x.0", false},
                                           VersionCase{"1. 0", false}, VersionCase{"", false},
                                           VersionCase{"1.+-2", false}, VersionCase{"1.0.", true},
                                           VersionCase{"1.99999999999999999999", false},
                                           VersionCase{"1.9223372036854775807", true}),
                         [](const auto& info) { return caseName(info.index, info.param.text); });

struct NewerCase {
    const char* a;
    const char* b;
    bool newer;
};
class Newer : public ::testing::TestWithParam<NewerCase> {};
TEST_P(Newer, ComparesPieceByPiece) {
    EXPECT_EQ(Updater::newer(GetParam().a, GetParam().b), GetParam().newer)
        << GetParam().a << " than " << GetParam().b;
}
// Pieces compare as numbers, so 1.10 is newer than 1.9 although it sorts earlier as text. Missing
// trailing pieces do not make 1.0 older or newer than 1.0.0 by themselves, and texts that
// isVersion refuses, such as "1.x.1", still get an answer.
INSTANTIATE_TEST_SUITE_P(Versions, Newer,
                         ::testing::Values(NewerCase{"1.0", "1.0.0", false},
                                           NewerCase{"1.0.0", "1.0.0", false},
                                           NewerCase{"1.0.0.1", "1.0.0", true},
                                           NewerCase{"1.0.1", "1.0.0", true},
                                           NewerCase{"0.9.9", "1.0.0", false}, NewerCase{"1.10", "1.9", true},
                                           NewerCase{"1.x.1", "1.0.0", true}, NewerCase{"2", "1.9.9", true}),
                         [](const auto& info) {
                             return caseName(info.index, std::string(info.param.a) + "_than_" + info.param.b);
                         });

} // namespace
} // namespace mscan
