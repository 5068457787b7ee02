#include "image/sample_narrowing.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <vector>

namespace mscan {
namespace {

struct Shape {
    const char* name;
    std::int64_t rows, samples, pad; // pad: bytes after a row's samples
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.name;
}

class SampleNarrowing : public testing::TestWithParam<Shape> {};

// Every row, in place and into a buffer of its own, in both byte orders, gives the high byte of each
// sample, as read one by one from a copy of the rows.
TEST_P(SampleNarrowing, GivesTheHighByteOfEverySample) {
    const Shape s = GetParam();
    const std::int64_t bpr = 2 * s.samples + s.pad;
    std::vector<std::uint8_t> page(static_cast<std::size_t>(s.rows * bpr));
    std::mt19937 random(static_cast<unsigned>(s.rows * 131 + s.samples));
    for (auto& b : page)
        b = static_cast<std::uint8_t>(random());
    for (const bool bigEndian : {false, true}) {
        std::vector<std::uint8_t> want(static_cast<std::size_t>(s.rows * s.samples));
        for (std::int64_t r = 0; r < s.rows; ++r)
            for (std::int64_t j = 0; j < s.samples; ++j)
                want[static_cast<std::size_t>(r * s.samples + j)] =
                    page[static_cast<std::size_t>(r * bpr + 2 * j + (bigEndian ? 0 : 1))];

        std::vector<std::uint8_t> apart(want.size());
        narrowing::rows(page.data(), apart.data(), s.rows, bpr, s.samples, bigEndian);
        EXPECT_EQ(apart, want) << (bigEndian ? "big-endian" : "little-endian") << ", into another buffer";

        std::vector<std::uint8_t> inPlace = page;
        narrowing::rows(inPlace.data(), inPlace.data(), s.rows, bpr, s.samples, bigEndian);
        inPlace.resize(want.size());
        EXPECT_EQ(inPlace, want) << (bigEndian ? "big-endian" : "little-endian") << ", in place";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SampleNarrowing,
    testing::Values(Shape{"OneSample", 1, 1, 0}, Shape{"OneRowShorterThanAVector", 1, 15, 0},
                    Shape{"RowsOfWholeVectors", 70, 64, 0}, Shape{"PaddedRowsWithATail", 300, 1001, 3},
                    // Enough rows for the in-place spans to double several times, the last cut short.
                    Shape{"ManyRowsTightlyPacked", 5000, 37, 0}, Shape{"ManyRowsPadded", 2049, 250, 1}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

} // namespace
} // namespace mscan
