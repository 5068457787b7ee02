/*
 * Checks how a page's pixel type, layout and colour profile decide what is written to the file.
 * Pages are built with known pixels, passed through Encode and read back by the independent
 * decoders. PNG is lossless, so its pixels are compared exactly, except after a colour conversion,
 * where a difference of 1 from Little CMS is allowed. For JPEG the tests look at whether it
 * decodes and which profile it carries.
 */
#include "image/encode.h"
#include "tests/image/decoders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <ostream>

namespace mscan {
namespace {

using testing::ElementsAreArray;

// A 32-bit colour page, filler last, whose every pixel is the neutral grey (x + y) % 256.
Bytes neutralRgbx(std::int64_t w, std::int64_t h) {
    Bytes b;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            // The sum wraps: in a page of 300 x 70 the last pixel is 299 + 69 = 368, stored as
            // 112. The filler is 0xFF, so taking it for a colour would make the first pixel (0, 0,
            // 0) look coloured.
            const auto v = static_cast<std::uint8_t>((x + y) % 256);
            b.insert(b.end(), {v, v, v, 0xFF});
        }
    return b;
}

Bytes withoutFiller(const Bytes& rgbx) {
    // Expects the filler as the last byte of each pixel and a length that is a multiple of four.
    Bytes out;
    for (std::size_t i = 0; i < rgbx.size(); i += 4)
        out.insert(out.end(), {rgbx[i], rgbx[i + 1], rgbx[i + 2]});
    return out;
}

TEST(Encode, OnlyLowerCaseJpgSelectsJpeg) {
    EXPECT_EQ(Encode::outputType("jpg"), Encode::jpegType);
    // The match is exact: other case, the longer spelling, an empty name and a trailing space all
    // lead to PNG.
    for (const char* other : {"JPG", "jpeg", "png", "", "jpg "})
        EXPECT_EQ(Encode::outputType(other), Encode::pngType) << other;

    // The second half checks the bytes themselves, since each decoder refuses the other format.
    const Image image = test::makeImage(4, 4, 8, 8, 4, Bytes(16, 128), ColorSpace::gray());
    const auto jpeg = Encode::page(image, "jpg", Encode::grey);
    const auto png = Encode::page(image, "JPG", Encode::grey);
    ASSERT_TRUE(jpeg && png);
    EXPECT_TRUE(test::decodeJpeg(*jpeg));
    EXPECT_TRUE(test::decodePng(*png));
}

TEST(Encode, GrayIfNeutralGivesTheSamePixelsAsGrey) {
    const Bytes rgbx = neutralRgbx(300, 70); // several strips of rows
    const auto grey = Encode::grayIfNeutral(
        test::makeImage(300, 70, 8, 32, 1200, rgbx, ColorSpace::sRGB(), PixelLayout::skipLast));
    ASSERT_TRUE(grey);
    EXPECT_TRUE(grey->isGray());
    EXPECT_EQ(grey->bitsPerPixel(), 8);
    EXPECT_EQ(grey->bytesPerRow(), 300);
    // Rows from the start, middle and end, so that a strip put in the wrong place shows. Pixel 17
    // of row 69 must be 86.
    for (std::int64_t y : {0, 33, 69})
        EXPECT_EQ(grey->row(y)[17], (17 + y) % 256);
}

TEST(Encode, OnePixelOffKeepsThePageColour) {
    // The first and the last pixel: a check that stopped early would miss number 20999 and turn
    // the page grey. Neither value is 255, so adding 1 does not wrap.
    for (std::int64_t at : {std::int64_t{0}, std::int64_t{300 * 70 - 1}}) {
        Bytes rgbx = neutralRgbx(300, 70);
        rgbx[static_cast<std::size_t>(at * 4)] += 1; // red one higher than green and blue
        EXPECT_FALSE(Encode::grayIfNeutral(
            test::makeImage(300, 70, 8, 32, 1200, rgbx, ColorSpace::sRGB(), PixelLayout::skipLast)))
            << "pixel " << at;
    }
}

TEST(Encode, DropAlphaReadsTheFillerWhereTheLayoutSays) {
    // If the filler were taken as the last byte, the result would be FF, 1, 2, FF, 4, 5.
    const Bytes xrgb = {0xFF, 1, 2, 3, 0xFF, 4, 5, 6};
    const auto rgb =
        Encode::dropAlpha(test::makeImage(2, 1, 8, 32, 8, xrgb, ColorSpace::sRGB(), PixelLayout::skipFirst));
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->bitsPerPixel(), 24);
    EXPECT_THAT(std::vector<std::uint8_t>(rgb->row(0), rgb->row(0) + 6),
                ElementsAreArray(Bytes{1, 2, 3, 4, 5, 6}));
}

// What reaches the file for each request: the clean-ups decide the channels, and a page that skips
// them keeps its own profile.
struct RequestCase {
    const char* name;
    int pixeltype;
    bool neutral;         // the 32-bit page is neutral grey
    int expectedChannels; // in the PNG
};

// GoogleTest finds this by its name and argument type and prints the case's name instead of its
// raw bytes.
inline void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class Requests : public testing::TestWithParam<RequestCase> {};

TEST_P(Requests, CleanUpsFollowThePixelType) {
    const auto& c = GetParam();
    Bytes rgbx = neutralRgbx(40, 30);
    // Pixel 77 is x = 37, y = 1, so its red goes from 38 to 39 while green and blue stay at 38.
    if (!c.neutral) rgbx[4 * 77] += 1;
    const auto png =
        Encode::page(test::makeImage(40, 30, 8, 32, 160, rgbx, ColorSpace::sRGB(), PixelLayout::skipLast),
                     "png", c.pixeltype);
    ASSERT_TRUE(png);
    const auto decoded = test::decodePng(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, c.expectedChannels);
    const Bytes rgb = withoutFiller(rgbx);
    if (c.expectedChannels == 3) {
        EXPECT_THAT(decoded->pixels, ElementsAreArray(rgb));
    } else {
        Bytes grey;
        // On a neutral page the three channels are equal, so the first one stands for the grey
        // value.
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            grey.push_back(rgb[i]);
        EXPECT_THAT(decoded->pixels, ElementsAreArray(grey));
    }
}

// Only a grey request for a neutral page ends in one channel; the other requests keep three even
// when the page has no colour. The names become part of the test names, where GoogleTest accepts
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Encode, Requests,
    testing::Values(RequestCase{"GreyNeutralBecomesGrey", Encode::grey, true, 1},
                    RequestCase{"GreyOnePixelOffStaysColour", Encode::grey, false, 3},
                    RequestCase{"ColourNeutralStaysColour", Encode::colour, true, 3},
                    RequestCase{"BlackAndWhiteNeutralStaysColour", Encode::blackAndWhite, true, 3},
                    RequestCase{"ScannersOwnNeutralStaysColour", Encode::scannerOwn, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The page is already 8-bit grey, so its six values must come through unchanged.
TEST(Encode, GreyRequestOfGreyPageIsEncodedAsItIs) {
    const Bytes grey = {0, 50, 100, 150, 200, 250};
    const auto png =
        Encode::page(test::makeImage(3, 2, 8, 8, 3, grey, ColorSpace::gray()), "png", Encode::grey);
    ASSERT_TRUE(png);
    const auto decoded = test::decodePng(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, 1);
    EXPECT_THAT(decoded->pixels, ElementsAreArray(grey));
}

// Pixels of an Adobe-RGB-like page: converted to sRGB by Little CMS directly, for comparison.
Bytes lcmsToSrgb(const std::string& profile, const Bytes& rgb) {
    cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    Bytes converted(rgb.size());
    // Little CMS counts pixels here, not bytes, hence the division by 3.
    cmsDoTransform(t, rgb.data(), converted.data(), static_cast<cmsUInt32Number>(rgb.size() / 3));
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    return converted;
}

class ProfilePage : public testing::Test {
protected:
    // Members are initialised in the order they are declared: w and h must stay above rgb, which
    // is built from them.
    const std::string icc = test::adobeLikeProfile();
    const std::int64_t w = 64, h = 40;
    const Bytes rgb = test::noisyRgb(w, h, 3);
    Bytes rgbx() const {
        Bytes b;
        // The filler is 0 here, so it cannot pass for a colour value of the light, noisy page.
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            b.insert(b.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 0});
        return b;
    }
    Image page32() const {
        return test::makeImage(w, h, 8, 32, 4 * w, rgbx(), ColorSpace::profile(icc), PixelLayout::skipLast);
    }
};

TEST_F(ProfilePage, CleanedUpPageIsConvertedToSrgbLikeLittleCmsDoesIt) {
    const auto png = Encode::page(page32(), "png", Encode::colour);
    ASSERT_TRUE(png);
    const auto decoded = test::decodePng(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, 3);
    EXPECT_TRUE(decoded->icc.empty()); // now sRGB
    const Bytes expected = lcmsToSrgb(icc, rgb);
    ASSERT_EQ(decoded->pixels.size(), expected.size());
    // Two measures work together: worst limits the distance from Little CMS, and changed counts
    // the bytes that differ from the source. More than 3840 of the 7680 bytes must differ, or the
    // page would say little about the conversion.
    int worst = 0, changed = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::abs(decoded->pixels[i] - expected[i]));
        changed += decoded->pixels[i] != rgb[i];
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(changed, static_cast<int>(expected.size()) / 2); // the conversion did change the colours
}

TEST_F(ProfilePage, PageWithoutCleanUpKeepsItsProfileAndPixels) {
    // Black and white: no clean-up for a 32-bit page. Colour with 24 bits: none needed.
    const auto bw = Encode::page(page32(), "png", Encode::blackAndWhite);
    // Three bytes a pixel leave no filler to drop, so even a colour request passes this page
    // through.
    const auto colour24 = Encode::page(test::makeImage(w, h, 8, 24, 3 * w, rgb, ColorSpace::profile(icc)),
                                       "png", Encode::colour);
    for (const auto& png : {bw, colour24}) {
        ASSERT_TRUE(png);
        const auto decoded = test::decodePng(*png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->icc, icc);
        EXPECT_THAT(decoded->pixels, ElementsAreArray(rgb));
    }
    // JPEG changes the pixels, so only the profile is compared, read straight from the file's
    // segments.
    const auto jpeg = Encode::page(page32(), "jpg", Encode::blackAndWhite);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(test::jpegIcc(*jpeg), icc);
}

TEST_F(ProfilePage, GreyRequestOfNeutralProfilePageGivesTheSrgbGrey) {
    // Neutral in the profile's space is neutral in sRGB too (same white point), so the page turns grey
    // with the converted values.
    Bytes neutral;
    // The 2560 pixels run through all 256 grey levels ten times, so every level is converted.
    for (std::int64_t i = 0; i < w * h; ++i) {
        const auto v = static_cast<std::uint8_t>(i % 256);
        neutral.insert(neutral.end(), {v, v, v, 0});
    }
    const auto grey = Encode::grayIfNeutral(
        test::makeImage(w, h, 8, 32, 4 * w, neutral, ColorSpace::profile(icc), PixelLayout::skipLast));
    ASSERT_TRUE(grey);
    Bytes rgb3;
    for (std::size_t i = 0; i < neutral.size(); i += 4)
        rgb3.insert(rgb3.end(), {neutral[i], neutral[i], neutral[i]});
    const Bytes expected = lcmsToSrgb(icc, rgb3);
    // Counting on from row 0 through the whole page relies on grey rows that follow each other
    // without padding, 64 bytes each. The expected bytes have three channels, so 3 * i picks the
    // red of pixel i.
    for (std::int64_t i = 0; i < w * h; ++i)
        EXPECT_NEAR(grey->row(0)[i], expected[static_cast<std::size_t>(3 * i)], 1) << i;
}

} // namespace
} // namespace mscan
