// Strips encoded while the page still comes in give the file the whole page gives, however many of
// them were encoded ahead and wherever the page ended.
#include "image/jpeg_writer.h"
#include "image/png_writer.h"
#include "tests/image/decoders.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

// Each case drives a StripsAhead object through its whole life: strips are handed out and encoded
// from a part-filled buffer, the page is declared complete, and finish() builds the file from the
// final image. That file must equal, byte for byte, what a plain encode() of the same page gives
// with the same tuning. The cases vary the format, the colour, the number of strips done early and
// the real height against the announced one. A last test lists the inputs for which no such object
// is made.
constexpr int quality = 80;
// 64 rows are a whole number of 8 or 16 row JPEG blocks, so strips meet on block borders, while a
// width of 70 leaves a partial block at the right.
constexpr std::int64_t width = 70, announced = 300, stripRows = 64; // strips at rows 0, 64, …, 256

struct Case {
    const char* name;
    bool png;
    bool gray;
    std::int64_t rows; // the rows the page came with
    std::size_t ahead; // strips encoded before it was complete
    // Has an effect in colour cases alone, since grey is chosen first when the colour space is
    // picked.
    bool icc = false;
};

// Lets GoogleTest name the case in a failure instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class EncodedAhead : public ::testing::TestWithParam<Case> {};

TEST_P(EncodedAhead, StripsGiveTheFileOfTheWholePage) {
    const Case& c = GetParam();
    const std::int64_t channels = c.gray ? 1 : 3;
    const ColorSpace space = c.gray  ? ColorSpace::gray()
                             : c.icc ? ColorSpace::profile(test::adobeLikeProfile())
                                     : ColorSpace::sRGB();
    // The buffer covers the larger of the two heights, so a strip encoded ahead finds its rows
    // even when the page later turns out shorter.
    Bytes pixels = test::noisyRgb(width, std::max(announced, c.rows));
    if (c.gray) pixels.resize(static_cast<std::size_t>(width * std::max(announced, c.rows)));
    // The rows as they were in the page buffer while it filled, and the finished page.
    const Image filling =
        test::makeImage(width, std::max(announced, c.rows), 8, 8 * channels, width * channels, pixels, space);
    // Cut to the real height; these bytes also serve as the expected PNG pixels below.
    pixels.resize(static_cast<std::size_t>(width * channels * c.rows));
    const Image page = test::makeImage(width, c.rows, 8, 8 * channels, width * channels, pixels, space);

    std::unique_ptr<StripsAhead> ahead;
    if (c.png)
        ahead = png::stripsAhead(width, announced, c.gray, {stripRows, 2});
    else
        ahead = jpeg::stripsAhead(width, announced, c.gray, quality, {stripRows, 2});
    ASSERT_TRUE(ahead);
    // A strip counts once its last row is in: 63 rows complete none, 128 complete two.
    EXPECT_EQ(ahead->readyBelow(stripRows - 1), 0u);
    EXPECT_EQ(ahead->readyBelow(2 * stripRows), 2u);
    EXPECT_FALSE(ahead->handOut(stripRows - 1)) << "no strip is complete yet";
    // The strips ahead all waiting at once, so that both threads take them.
    ahead->handOut(static_cast<std::int64_t>(c.ahead) * stripRows);
    ahead->encodeHandedOut(filling);
    ahead->pageComplete();
    // With 4 strips ahead this asks for rows up to 320, past the announced 300.
    ahead->handOut(static_cast<std::int64_t>(c.ahead + 1) * stripRows);
    ahead->encodeHandedOut(filling); // too late: left to finish
    const auto file = ahead->finish(page);
    const auto whole =
        c.png ? png::encode(page, {stripRows, 2}) : jpeg::encode(page, quality, {stripRows, 2});
    ASSERT_TRUE(file && whole);
    // Encoded strips can be kept only where they match the final page: at 150 rows the third strip
    // has 22 real rows, not 64.
    EXPECT_EQ(*file, *whole);
    const auto decoded = c.png ? test::decodePng(*file) : test::decodeJpeg(*file);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->height, c.rows);
    // JPEG is lossy, so its pixels cannot be compared with the source.
    if (c.png) {
        EXPECT_EQ(decoded->pixels, pixels);
    }
}

// At 400 rows the page has seven strips instead of five, and the one at row 256 grows from 44 rows
// to 64.
INSTANTIATE_TEST_SUITE_P(Pages, EncodedAhead,
                         ::testing::Values(Case{"JpegColourEveryWholeStripAhead", false, false, announced, 4},
                                           Case{"JpegGreySomeAhead", false, true, announced, 2},
                                           Case{"JpegNoneAhead", false, false, announced, 0},
                                           Case{"JpegProfileKept", false, false, announced, 4, true},
                                           // its third strip was encoded with rows the page never had
                                           Case{"JpegPageEndedEarly", false, false, 150, 3},
                                           Case{"JpegPageWentPastItsRows", false, true, 400, 4},
                                           Case{"JpegPageEndedInItsFirstStrip", false, false, 40, 0},
                                           Case{"PngColourEveryWholeStripAhead", true, false, announced, 4},
                                           Case{"PngGreySomeAhead", true, true, announced, 2},
                                           Case{"PngProfileKept", true, false, announced, 4, true},
                                           Case{"PngPageEndedEarly", true, false, 150, 3},
                                           Case{"PngPageWentPastItsRows", true, true, 400, 4},
                                           Case{"PngPageEndedInItsFirstStrip", true, false, 40, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoStripsAhead, WhereNothingCanBeDoneAhead) {
    const jpeg::Tuning tuning{stripRows, 2};
    EXPECT_FALSE(jpeg::stripsAhead(width, announced, false, quality, {stripRows, 1})) << "one thread";
    EXPECT_FALSE(jpeg::stripsAhead(width, stripRows, false, quality, tuning)) << "one strip";
    EXPECT_FALSE(jpeg::stripsAhead(width, 0, false, quality, tuning)) << "height not announced";
    // JPEG stores the width in 16 bits, so 65535 is the limit.
    EXPECT_FALSE(jpeg::stripsAhead(70000, announced, false, quality, tuning)) << "wider than JPEG allows";
    EXPECT_FALSE(png::stripsAhead(width, announced, false, {stripRows, 1})) << "one thread";
    EXPECT_FALSE(png::stripsAhead(width, stripRows, false, {stripRows, 2})) << "one strip";
    EXPECT_FALSE(png::stripsAhead(width, 0, false, {stripRows, 2})) << "height not announced";
}

} // namespace
} // namespace mscan
