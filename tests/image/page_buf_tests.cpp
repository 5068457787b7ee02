/*
 * Checks how PageBuf assembles a page from bands of raw rows and turns it into an image. A test
 * describes the page's geometry, feeds it rows with put(), then compares data(), image(),
 * rowsInPlace() or takeImage() with bytes worked out beforehand. Several tests turn on who holds
 * the page's buffer: images can share it, so a later put() either goes on in the same memory or
 * moves the page to another buffer. The parameterised suites cover what depends on the pixel
 * format: 16-bit samples cut to 8 bits, the polarity of 1-bit pages and the unused byte of 32-bit
 * pixels. The last fixture writes profile files and looks at the colour space the image gets.
 */
#include "image/page_buf.h"
#include "tests/image/decoders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>
#include <ostream>

namespace mscan {
namespace {

using testing::Each;
using testing::ElementsAreArray;

// A grey 8-bit page of `width` pixels with `pad` bytes at the end of each row.
PageBuf greyPage(std::int64_t width, std::int64_t height, std::int64_t pad = 0) {
    // The padding counts in the bytes per row, so greyPage(10, 0, 2) has rows of 12 bytes, and
    // bands put into it must carry those 12. A height of 0 stands for a height not announced.
    return PageBuf(width, height, width + pad, 8, 8, 1, 1, false, std::nullopt);
}

// Fills every row with its own page row number modulo 256, so that a byte read back tells which
// row it came from. Row 250 holds 250, but row 300 holds 44.
Bytes rowsOf(std::int64_t bpr, std::int64_t first, std::int64_t count) {
    Bytes b(static_cast<std::size_t>(bpr * count));
    for (std::int64_t r = 0; r < count; ++r)
        std::fill_n(b.begin() + r * bpr, bpr, static_cast<std::uint8_t>(first + r));
    return b;
}

TEST(PageBuf, PageOfUnannouncedHeightGrowsWithItsBands) {
    PageBuf page = greyPage(10, 0, 2);
    EXPECT_TRUE(page.data().empty());
    for (std::int64_t start : {0, 100, 200})
        page.put(rowsOf(12, start, 100), start, 100);
    EXPECT_EQ(page.rows(), 300);
    // data() keeps the row padding: 12 bytes a row, not the 10 of the pixels.
    ASSERT_EQ(page.data().size(), 300u * 12);
    const auto image = page.image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height(), 300);
    // Row 250 lies inside the third band and is still below 256, so its value needs no modulo.
    EXPECT_EQ(image->row(250)[0], 250);
}

// Megabytes a band: the buffer grows past the sizes where its memory is mapped differently, keeps
// every row, and rows that no band covered stay zero.
TEST(PageBuf, LargePageGrowsKeepingItsRowsAndZeroGaps) {
    PageBuf page = greyPage(4000, 0);
    // Each band is 1.2 MB, and rows 300 to 599 are left out between them.
    page.put(rowsOf(4000, 0, 300), 0, 300);
    page.put(rowsOf(4000, 600, 300), 600, 300);
    ASSERT_EQ(page.data().size(), 900u * 4000);
    // The first and last row of both bands, read at their last byte so that a row cut short would
    // show. Row 299 holds 43, row 600 holds 88 and row 899 holds 131.
    for (std::int64_t r : {0, 299, 600, 899})
        EXPECT_EQ(page.data()[static_cast<std::size_t>(r * 4000 + 3999)], r % 256) << r;
    const auto gap = page.data().subspan(300 * 4000, 300 * 4000);
    EXPECT_TRUE(std::all_of(gap.begin(), gap.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(PageBuf, BandsInAnyOrderGiveTheSameBufferAndTheLastWriteWins) {
    PageBuf inOrder = greyPage(4, 100), reversed = greyPage(4, 100);
    inOrder.put(rowsOf(4, 0, 50), 0, 50);
    inOrder.put(rowsOf(4, 50, 50), 50, 50);
    reversed.put(rowsOf(4, 50, 50), 50, 50);
    reversed.put(rowsOf(4, 0, 50), 0, 50);
    EXPECT_THAT(reversed.data(), ElementsAreArray(inOrder.data()));

    // The overlap straddles row 50, where the two earlier bands meet, so it must replace the end
    // of one and the start of the other. The checks below look at both of its edge rows and at the
    // untouched rows 39 and 60 next to them.
    Bytes overlap(4 * 20, 0xEE); // rows 40 to 59, put last
    inOrder.put(overlap, 40, 20);
    EXPECT_EQ(inOrder.data()[39 * 4], 39);
    EXPECT_EQ(inOrder.data()[40 * 4], 0xEE);
    EXPECT_EQ(inOrder.data()[59 * 4], 0xEE);
    EXPECT_EQ(inOrder.data()[60 * 4], 60);
}

TEST(PageBuf, PartialPageGivesAnImageOfTheRowsReceived) {
    PageBuf page = greyPage(8, 1000);
    page.put(rowsOf(8, 0, 120), 0, 120);
    const auto image = page.image();
    ASSERT_TRUE(image);
    // The image ends at the last row received, not at the announced 1000.
    EXPECT_EQ(image->height(), 120);
    EXPECT_EQ(image->width(), 8);
}

TEST(PageBuf, ShortBandFillsWhatItHoldsAndLongBandIsCut) {
    PageBuf page = greyPage(4, 4);
    // The six bytes fill row 0 and half of row 1. The other half of row 1 and the whole of row 2,
    // which no band covers, are expected as zeros.
    page.put(Bytes(6, 7), 0, 2);     // two rows declared, one and a half given
    page.put(Bytes(4 * 5, 9), 3, 1); // one row declared, five given
    EXPECT_THAT(page.data(), ElementsAreArray(Bytes{7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}));
    // rows() is where the furthest band ends, not a sum of the bands' rows: 2 + 1 would give 3.
    EXPECT_EQ(page.rows(), 4);
}

TEST(PageBuf, BandBeforeTheFirstRowIsIgnored) {
    PageBuf page = greyPage(4, 0);
    // This band would also cover row 0, yet it is dropped whole rather than clipped, so rows()
    // stays 0.
    page.put(Bytes(8, 1), -1, 2);
    page.put(Bytes(8, 1), 0, -2);
    EXPECT_EQ(page.rows(), 0);
    EXPECT_FALSE(page.image());
}

TEST(PageBuf, NoImageWithoutRowsOrWidth) {
    EXPECT_FALSE(greyPage(10, 50).image());
    // Five full rows do arrive here, so it is the width of 0 alone that leaves the page without an
    // image.
    PageBuf noWidth(0, 5, 4, 8, 8, 1, 1, false, std::nullopt);
    noWidth.put(Bytes(20, 1), 0, 5);
    EXPECT_FALSE(noWidth.image());
}

// An 8-bit page needs no change of its bytes: the image reads the page buffer itself, and a band put
// after the image was made does not change it.
TEST(PageBuf, ImageSharesTheBufferUntilTheNextBand) {
    PageBuf page(3, 2, 9, 8, 24, 3, 2, false, std::nullopt);
    page.put(Bytes(18, 5), 0, 2);
    const auto image = page.image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->row(0), page.data().data());
    // The image still holds the buffer, so this put has to give the page a copy to write into.
    // Writing in place would turn the image's row 0 from 5 to 6.
    page.put(Bytes(9, 6), 0, 1);
    EXPECT_EQ(image->row(0)[0], 5);
    EXPECT_EQ(page.data()[0], 6);
}

// The rows in place are read while the next bands come: those go into the same buffer without a
// copy; a band over rows already received, or past the announced height, moves the page to a buffer
// of its own and leaves the reader's rows as they were.
TEST(PageBuf, RowsInPlaceStayTheReadersWhileLaterBandsCome) {
    // Row 5 lies among the 20 rows already received when the band comes. Row 40 lies past the
    // announced 30.
    for (const std::int64_t again : {std::int64_t{5}, std::int64_t{40}}) {
        SCOPED_TRACE(again == 5 ? "a band over rows received" : "a band past the announced height");
        PageBuf page = greyPage(10, 30, 2);
        page.put(rowsOf(12, 0, 10), 0, 10);
        const auto rows = page.rowsInPlace();
        ASSERT_TRUE(rows);
        // The reader's image has the announced height from the start, though 10 rows have arrived
        // so far. That is why row 19 can be read through it further down.
        EXPECT_EQ(rows->height(), 30);
        EXPECT_EQ(page.rowsInPlace(), rows) << "one reader's image for the page";
        page.put(rowsOf(12, 10, 10), 10, 10);
        EXPECT_EQ(page.data().data(), rows->row(0)) << "bands in order go on in the same buffer";
        EXPECT_EQ(rows->row(19)[0], 19);

        page.put(Bytes(12 * 5, 0xEE), again, 5);
        EXPECT_NE(page.data().data(), rows->row(0));
        // The reader's image has 30 rows, so row 40 cannot be read from it and row 9 is checked
        // instead. In the other case row 5 must still hold 5 and not 0xEE.
        EXPECT_EQ(rows->row(again < 10 ? again : 9)[0], again < 10 ? again : 9)
            << "the reader's rows are unchanged";
        EXPECT_EQ(page.data()[static_cast<std::size_t>(again * 12)], 0xEE);
        EXPECT_EQ(page.data()[19 * 12], 19) << "the page kept its rows";
    }
}

TEST(PageBuf, RowsInPlaceFollowThePageWhenAnImageMadeItCopy) {
    PageBuf page = greyPage(10, 30);
    page.put(rowsOf(10, 0, 10), 0, 10);
    const auto before = page.rowsInPlace();
    // This second image shares the page's buffer, and unlike the reader's rows it must not see
    // later bands. The next put therefore moves the page to another buffer, even though its rows
    // come in order.
    const auto image = page.image();
    ASSERT_TRUE(before && image);
    page.put(rowsOf(10, 10, 10), 10, 10); // the image keeps the old bytes
    // The earlier reader's image stays on the old buffer, so the page has to hand out a new one
    // here. Returning the first again would leave the reader without rows 10 to 19.
    const auto after = page.rowsInPlace();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->row(0), page.data().data());
    EXPECT_EQ(after->row(15)[0], 15);
    EXPECT_EQ(before->row(5)[0], 5);
}

// Rows can be read early where the image's bytes are the page's own and its size is known. A
// 16-bit page is narrowed, a 1-bit page may be inverted once its bits are counted, and the layout
// of a 32-bit page is found from its pixels.
TEST(PageBuf, NoRowsInPlaceWhereTheImageChangesItsBytes) {
    const std::optional<std::string> none;
    EXPECT_FALSE(greyPage(10, 0).rowsInPlace()) << "height not announced";
    EXPECT_FALSE(PageBuf(10, 5, 20, 16, 16, 1, 1, false, none).rowsInPlace()) << "16-bit";
    EXPECT_FALSE(PageBuf(16, 5, 2, 1, 1, 1, 0, false, none).rowsInPlace()) << "1-bit";
    EXPECT_FALSE(PageBuf(10, 5, 40, 8, 32, 3, 2, false, none).rowsInPlace()) << "32-bit colour";
    EXPECT_TRUE(PageBuf(10, 5, 30, 8, 24, 3, 2, false, none).rowsInPlace()) << "24-bit colour";
}

struct NarrowCase {
    const char* name;
    bool bigEndian;
    std::int64_t comps;
    Bytes row; // one row of samples, padding included
    // One row of the image, without padding. The test derives the page's width from its size.
    Bytes expected;
};

// GoogleTest finds this by overload and prints the case's name in failures instead of the raw
// bytes of the struct.
inline void PrintTo(const NarrowCase& c, std::ostream* os) {
    *os << c.name;
}

class Narrowing : public testing::TestWithParam<NarrowCase> {};

// Three rows, each of the case's row with every byte raised by 16 × its number: the image made
// beside the page and the one made in the page's own buffer (its rows overlapping the raw rows they
// come from) hold the same pixels.
TEST_P(Narrowing, KeepsTheMostSignificantByteOfEachSample) {
    const auto& c = GetParam();
    // For ColourWithRowPadding, 3 expected bytes over 3 components make a width of 1, while the
    // raw row is 8 bytes: 6 of samples and 2 of padding.
    const std::int64_t width = static_cast<std::int64_t>(c.expected.size()) / c.comps;
    const auto bpr = static_cast<std::int64_t>(c.row.size());
    constexpr std::int64_t rows = 3;
    PageBuf page(width, rows, bpr, 16, 16 * c.comps, c.comps, 1, c.bigEndian, std::nullopt);
    for (std::int64_t r = 0; r < rows; ++r) {
        Bytes row = c.row;
        for (auto& b : row)
            b = static_cast<std::uint8_t>(b + 16 * r);
        page.put(row, r, 1);
    }
    // Taken before takeImage(), which leaves the page without data, so that the address can still
    // be compared at the end.
    const std::uint8_t* own = page.data().data();
    // image() has to come first: takeImage() hands the page's buffer over, and nothing would be
    // left to make a second image from.
    const auto beside = page.image();
    const auto taken = page.takeImage();
    for (const auto* image : {&beside, &taken}) {
        ASSERT_TRUE(*image);
        EXPECT_EQ((*image)->bitsPerComponent(), 8);
        EXPECT_EQ((*image)->bitsPerPixel(), 8 * c.comps);
        // The padding is dropped along with the low bytes.
        EXPECT_EQ((*image)->bytesPerRow(), width * c.comps);
        for (std::int64_t r = 0; r < rows; ++r) {
            Bytes expected = c.expected;
            for (auto& b : expected)
                b = static_cast<std::uint8_t>(b + 16 * r);
            EXPECT_THAT(std::vector<std::uint8_t>((*image)->row(r), (*image)->row(r) + expected.size()),
                        ElementsAreArray(expected))
                << (image == &taken ? "in place, row " : "beside, row ") << r;
        }
    }
    EXPECT_EQ(taken->row(0), own) << "made in the page's own buffer";
    // The buffer is also cut to the pixels it now holds: 9 bytes instead of 24 in the case with
    // padding.
    EXPECT_EQ(taken->buffer()->size(), static_cast<std::size_t>(rows * width * c.comps));
    EXPECT_TRUE(page.data().empty());
    EXPECT_NE(beside->row(0), own);
}

// Little-endian bytes 0x34, 0x12 are the sample 0x1234 and give 0x12. The bytes 1 to 6 keep 2, 4,
// 6 when little-endian and 1, 3, 5 when big-endian. The padding values 0xAA and 0xBB would stand
// out if they reached a pixel.
INSTANTIATE_TEST_SUITE_P(
    PageBuf, Narrowing,
    testing::Values(NarrowCase{"GreyLittleEndian", false, 1, {0x34, 0x12}, {0x12}},
                    NarrowCase{"GreyBigEndian", true, 1, {0x12, 0x34}, {0x12}},
                    NarrowCase{"ColourWithRowPadding", false, 3, {1, 2, 3, 4, 5, 6, 0xAA, 0xBB}, {2, 4, 6}},
                    NarrowCase{"ColourBigEndian", true, 3, {1, 2, 3, 4, 5, 6}, {1, 3, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageBuf, RowsTooShortForTheirSixteenBitSamplesGiveNoImage) {
    PageBuf page(4, 1, 6, 16, 16, 1, 1, false, std::nullopt); // 4 samples need 8 bytes
    // The band is complete by the page's own bytes per row, so what is refused is the geometry,
    // not a short band.
    page.put(Bytes(6, 1), 0, 1);
    EXPECT_FALSE(page.image());
}

struct PolarityCase {
    const char* name;
    Bytes bytes;
    Bytes expected;
};

inline void PrintTo(const PolarityCase& c, std::ostream* os) {
    *os << c.name;
}

class Polarity : public testing::TestWithParam<PolarityCase> {};

TEST_P(Polarity, PageComesOutMostlyWhite) {
    const auto& c = GetParam();
    // Sixteen 1-bit pixels take 2 bytes, so the four bytes of a case make two rows.
    PageBuf page(16, static_cast<std::int64_t>(c.bytes.size()) / 2, 2, 1, 1, 1, 0, false, std::nullopt);
    page.put(c.bytes, 0, page.height);
    const auto image = page.image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bitsPerComponent(), 1);
    EXPECT_THAT(std::vector<std::uint8_t>(image->row(0), image->row(0) + c.bytes.size()),
                ElementsAreArray(c.expected));
}

// A set bit counts as white, and the page is inverted when fewer than half of its bits are set.
// MostlyZerosInverted has 9 of 32 set and comes out with 23. ExactlyHalfUnchanged has 16 of 32 and
// pins the tie.
INSTANTIATE_TEST_SUITE_P(
    PageBuf, Polarity,
    testing::Values(PolarityCase{"MostlyOnesUnchanged", {0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF, 0x00}},
                    PolarityCase{"MostlyZerosInverted", {0x00, 0x00, 0x01, 0xFF}, {0xFF, 0xFF, 0xFE, 0x00}},
                    PolarityCase{"ExactlyHalfUnchanged", {0x0F, 0xF0, 0x00, 0xFF}, {0x0F, 0xF0, 0x00, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LayoutCase {
    const char* name;
    std::int64_t pixels;
    // Gives the four bytes of pixel i in the order they lie in the page.
    std::function<std::array<std::uint8_t, 4>(std::int64_t)> pixel;
    PixelLayout expected;
};

inline void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class FillerByte : public testing::TestWithParam<LayoutCase> {};

TEST_P(FillerByte, IsFoundFromTheSampledPixels) {
    const auto& c = GetParam();
    Bytes bytes;
    for (std::int64_t i = 0; i < c.pixels; ++i) {
        const auto p = c.pixel(i);
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    // The whole case is a single row, so pixel i starts at byte 4 * i.
    PageBuf page(c.pixels, 1, 4 * c.pixels, 8, 32, 3, 2, false, std::nullopt);
    page.put(bytes, 0, 1);
    const auto image = page.image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout(), c.expected);
}

// The factor 37 is odd, so 256 pixels in a row give 256 different bytes: 11, 48, 85 and so on.
auto vary = [](std::int64_t i) { return static_cast<std::uint8_t>(i * 37 + 11); };

// The first byte is taken as filler when it stays constant over the pixels looked at while the
// fourth varies. In the other cases, including a uniform page where neither varies, the result is
// skipLast.
INSTANTIATE_TEST_SUITE_P(
    PageBuf, FillerByte,
    testing::Values(LayoutCase{"FirstConstantFourthVaries", 64,
                               [](std::int64_t i) {
                                   return std::array<std::uint8_t, 4>{0xFF, 1, 2, vary(i)};
                               },
                               PixelLayout::skipFirst},
                    LayoutCase{"BothVary", 64,
                               [](std::int64_t i) {
                                   return std::array<std::uint8_t, 4>{vary(i), 1, 2, vary(i + 1)};
                               },
                               PixelLayout::skipLast},
                    LayoutCase{"FirstVariesFourthConstant", 64,
                               [](std::int64_t i) {
                                   return std::array<std::uint8_t, 4>{vary(i), 1, 2, 0};
                               },
                               PixelLayout::skipLast},
                    LayoutCase{"UniformWhite", 64,
                               [](std::int64_t) {
                                   return std::array<std::uint8_t, 4>{255, 255, 255, 255};
                               },
                               PixelLayout::skipLast},
                    // 40000 bytes: every second pixel is looked at, so a first byte that differs only in the
                    // others does not count.
                    LayoutCase{"OnlySampledPixelsCount", 10000,
                               [](std::int64_t i) {
                                   // The even pixels, which are the ones looked at, all start with
                                   // 0xFF. The zeros sit in the odd ones.
                                   return std::array<std::uint8_t, 4>{
                                       static_cast<std::uint8_t>(i % 2 ? 0 : 0xFF), 1, 2, vary(i)};
                               },
                               PixelLayout::skipFirst},
                    LayoutCase{"SampledPixelWithOtherFirstByte", 10000,
                               [](std::int64_t i) {
                                   // Pixel 5000 is even and so is looked at. Its one different
                                   // first byte is enough to turn the result to skipLast.
                                   return std::array<std::uint8_t, 4>{
                                       static_cast<std::uint8_t>(i == 5000 ? 0 : 0xFF), 1, 2, vary(i)};
                               },
                               PixelLayout::skipLast}),
    [](const auto& info) { return std::string(info.param.name); });

class Profiles : public testing::Test {
protected:
    // The process id keeps test processes running at the same time out of each other's files, as
    // TearDown removes the whole directory.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("page_buf_profiles_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The stream is a temporary, closed at the end of its statement, so the bytes are written out
    // before the path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // Takes the path of a profile, not its contents. The one row is put because a page without
    // rows gives no image, and the result is dereferenced unchecked. The colour space is returned
    // by value, so it outlives the page and its image.
    static ColorSpace colourSpaceWith(std::optional<std::string> profile, std::int64_t comps = 3) {
        PageBuf page(2, 1, 2 * comps, 8, 8 * comps, comps, 2, false, std::move(profile));
        page.put(Bytes(static_cast<std::size_t>(2 * comps), 100), 0, 1);
        return page.image()->colorSpace();
    }
};

TEST_F(Profiles, UsableProfileIsCarriedWithTheImage) {
    const std::string icc = test::adobeLikeProfile();
    const auto cs = colourSpaceWith(write("adobe.icc", icc));
    EXPECT_EQ(cs.model, ColorModel::icc);
    EXPECT_EQ(cs.icc, icc);
}

TEST_F(Profiles, MissingOrBrokenProfileFallsBackToSrgb) {
    const std::string icc = test::adobeLikeProfile();
    // Three ways to fail: no file at all, a file that is plain text, and the first half of a
    // profile that is usable when whole.
    for (const auto& path : {(dir / "none.icc").string(), write("garbage.icc", "not a profile at all"),
                             write("cut.icc", icc.substr(0, icc.size() / 2))}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(colourSpaceWith(path).model, ColorModel::sRGB);
    }
}

TEST_F(Profiles, GreyPageIsDeviceGreyWhateverTheProfile) {
    // The same profile gives an icc colour space on a three-component page, so it is the single
    // component that decides here.
    EXPECT_EQ(colourSpaceWith(write("adobe.icc", test::adobeLikeProfile()), 1).model, ColorModel::gray);
}

} // namespace
} // namespace mscan
