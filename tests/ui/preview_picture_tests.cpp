// The preview picture from the bands a scanner sends: every sample layout it may use comes out as
// the same pixels.
#include "ui/preview_picture.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

// A band of `rows` rows starting at `start`, each row `bytes` as given (its padding included).
BandData band(int width, int height, int bits, int components, std::vector<std::uint8_t> row, int rows = 1,
              int start = 0, bool bigEndian = false) {
    BandData b;
    b.fullImageWidth = width;
    b.fullImageHeight = height;
    b.bytesPerRow = static_cast<std::int64_t>(row.size());
    b.bitsPerComponent = bits;
    b.numComponents = components;
    b.bitsPerPixel = bits * components;
    b.pixelDataType = components >= 3 ? PixelDataType::rgb : PixelDataType::gray;
    b.isBigEndian = bigEndian;
    b.dataStartRow = start;
    b.dataNumRows = rows;
    std::vector<std::uint8_t> data;
    for (int r = 0; r < rows; ++r)
        data.insert(data.end(), row.begin(), row.end());
    b.dataBuffer = std::move(data);
    return b;
}

struct Layout {
    const char* name;
    BandData band;
    std::vector<QRgb> pixels; // the first row, left to right
};

class Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Layouts, GiveThePixelsOfTheirRow) {
    PreviewPicture picture;
    picture.add(GetParam().band);
    const QImage& image = picture.image();
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(static_cast<std::size_t>(image.width()), GetParam().pixels.size());
    for (int x = 0; x < image.width(); ++x)
        EXPECT_EQ(image.pixel(x, 0), GetParam().pixels[static_cast<std::size_t>(x)]) << x;
}

const QRgb black = qRgb(0, 0, 0), white = qRgb(255, 255, 255);

INSTANTIATE_TEST_SUITE_P(
    Samples, Layouts,
    ::testing::Values(
        Layout{"GreyWithPadding", band(3, 1, 8, 1, {0, 128, 255, 9}), {black, qRgb(128, 128, 128), white}},
        // Line art sets a bit for black.
        Layout{"OneBitSetIsBlack",
               band(10, 1, 1, 1, {0b10100000, 0b01000000}),
               {black, white, black, white, white, white, white, white, white, black}},
        Layout{"SixteenBitLittleEndian",
               band(2, 1, 16, 1, {0xff, 0x10, 0x00, 0xf0}),
               {qRgb(0x10, 0x10, 0x10), qRgb(0xf0, 0xf0, 0xf0)}},
        Layout{"SixteenBitBigEndian",
               band(2, 1, 16, 1, {0x10, 0xff, 0xf0, 0x00}, 1, 0, true),
               {qRgb(0x10, 0x10, 0x10), qRgb(0xf0, 0xf0, 0xf0)}},
        Layout{"Colour", band(2, 1, 8, 3, {255, 0, 0, 0, 0, 255}), {qRgb(255, 0, 0), qRgb(0, 0, 255)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A page of unknown height grows band by band and keeps what it had.
TEST(PreviewPicture, UnknownHeightGrowsAndKeepsItsRows) {
    PreviewPicture picture;
    picture.add(band(2, 0, 8, 1, {0, 0}, 2, 0));
    picture.add(band(2, 0, 8, 1, {255, 255}, 3, 2));
    const QImage& image = picture.image();
    ASSERT_EQ(image.height(), 5);
    EXPECT_EQ(image.pixel(0, 1), black);
    EXPECT_EQ(image.pixel(1, 4), white);
}

// A band that promises more than it holds draws nothing rather than reading past its data.
TEST(PreviewPicture, BandShorterThanItsDescriptionIsLeftOut) {
    PreviewPicture picture;
    BandData shortBand = band(4, 4, 8, 1, {1, 2, 3, 4}, 2);
    shortBand.dataNumRows = 3;
    picture.add(shortBand);
    BandData narrowRows = band(4, 4, 8, 1, {1, 2}, 1);
    picture.add(narrowRows);
    EXPECT_TRUE(picture.image().isNull());
}

} // namespace
} // namespace mscan
