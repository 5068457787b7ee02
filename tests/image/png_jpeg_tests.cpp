#include "base/process.h"
#include "image/jpeg_writer.h"
#include "image/png_writer.h"
#include "tests/image/decoders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <span>

namespace mscan {
namespace {

using testing::ElementsAreArray;

struct Form {
    const char* name;
    std::int64_t bpc, bpp, pad; // pad: bytes at the end of each row
    PixelLayout layout;
    bool grey;
};

inline void PrintTo(const Form& c, std::ostream* os) {
    *os << c.name;
}

// The source pixels of a page in `form`, and what a decoder should give back for them (grey spread
// to 8 bits, colour without its filler).
struct Page {
    Image image;
    Bytes expected;
    int channels;
};

Page makePage(const Form& f, std::int64_t w, std::int64_t h, const Bytes& rgb) {
    const std::int64_t bpr = (w * f.bpp + 7) / 8 + f.pad;
    Bytes src(static_cast<std::size_t>(bpr * h), 0x5A), expected;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
            std::uint8_t* row = &src[static_cast<std::size_t>(y * bpr)];
            if (f.grey && f.bpc == 1) {
                const bool white = p[0] > 200;
                if (x % 8 == 0) row[x / 8] = 0;
                row[x / 8] |= static_cast<std::uint8_t>(white << (7 - x % 8));
                expected.push_back(white ? 255 : 0);
            } else if (f.grey) {
                row[x] = p[0];
                expected.push_back(p[0]);
            } else {
                const std::int64_t step = f.bpp / 8;
                std::uint8_t* q = row + x * step + (f.layout == PixelLayout::skipFirst ? 1 : 0);
                std::copy(p, p + 3, q);
                if (step == 4) (f.layout == PixelLayout::skipFirst ? q[-1] : q[3]) = 0xFF;
                expected.insert(expected.end(), p, p + 3);
            }
        }
    return {test::makeImage(w, h, f.bpc, f.bpp, bpr, std::move(src),
                            f.grey ? ColorSpace::gray() : ColorSpace::sRGB(), f.layout),
            std::move(expected), f.grey ? 1 : 3};
}

const Form forms[] = {
    {"Grey1BitPadded", 1, 1, 3, PixelLayout::plain, true},
    {"Grey8Bit", 8, 8, 0, PixelLayout::plain, true},
    {"Rgb24Padded", 8, 24, 5, PixelLayout::plain, false},
    {"RgbFillerLast", 8, 32, 0, PixelLayout::skipLast, false},
    {"RgbFillerFirst", 8, 32, 4, PixelLayout::skipFirst, false},
};

class Forms : public testing::TestWithParam<Form> {};

// Width 203 and height 77: neither fits whole bytes of 1-bit rows nor whole JPEG blocks, and with
// strips of 8 or 16 rows the page is cut into several strips with a short last one.
TEST_P(Forms, PngDecodesToExactlyThePixels) {
    const Page page = makePage(GetParam(), 203, 77, test::noisyRgb(203, 77));
    for (const png::Tuning tuning : {png::Tuning{}, png::Tuning{8, 3}}) {
        const auto file = png::encode(page.image, tuning);
        ASSERT_TRUE(file);
        const auto decoded = test::decodePng(*file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 203);
        EXPECT_EQ(decoded->height, 77);
        EXPECT_EQ(decoded->channels, page.channels);
        EXPECT_EQ(decoded->bitDepth, GetParam().bpc);
        EXPECT_THAT(decoded->pixels, ElementsAreArray(page.expected)) << "strip rows " << tuning.stripRows;
    }
}

TEST_P(Forms, JpegDecodesCloseToThePixels) {
    const Page page = makePage(GetParam(), 203, 77, test::noisyRgb(203, 77));
    const auto whole = jpeg::encode(page.image, 80, {1000, 1});
    const auto strips = jpeg::encode(page.image, 80, {16, 3});
    ASSERT_TRUE(whole && strips);
    const auto a = test::decodeJpeg(*whole), b = test::decodeJpeg(*strips);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->width, 203);
    EXPECT_EQ(b->height, 77);
    EXPECT_EQ(b->channels, page.channels);
    // Joined strips decode exactly like the page compressed in one piece.
    EXPECT_THAT(b->pixels, ElementsAreArray(a->pixels));
    double sum = 0;
    for (std::size_t i = 0; i < page.expected.size(); ++i)
        sum += std::abs(b->pixels[i] - page.expected[i]);
    // Quality 80 on noisy pixels (1-bit: hard black and white edges) stays within a few levels on average.
    EXPECT_LT(sum / static_cast<double>(page.expected.size()), GetParam().bpc == 1 ? 12.0 : 6.0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, Forms, testing::ValuesIn(forms),
                         [](const auto& info) { return std::string(info.param.name); });

// Pages at the two ends of compressibility: a blank one is almost all runs, random bytes do not
// compress and go into stored blocks.
TEST(Png, BlankAndIncompressiblePagesRoundTrip) {
    std::mt19937 rng(5);
    Bytes random(600 * 500 * 3);
    for (auto& b : random)
        b = static_cast<std::uint8_t>(rng());
    for (const Bytes& rgb : {Bytes(600 * 500 * 3, 0xFF), random}) {
        const auto file = png::encode(test::makeImage(600, 500, 8, 24, 1800, rgb), {50, 4});
        ASSERT_TRUE(file);
        const auto decoded = test::decodePng(*file);
        ASSERT_TRUE(decoded);
        EXPECT_THAT(decoded->pixels, ElementsAreArray(rgb));
        if (rgb[0] == 0xFF && rgb[1] == 0xFF)
            EXPECT_LT(file->size(), 20'000u);
        else
            EXPECT_LT(file->size(), rgb.size() + rgb.size() / 100);
    }
}

// A profile larger than one JPEG marker segment is split over several and joins up whole; PNG carries
// it compressed in one chunk.
TEST(Encoders, LargeProfileIsEmbeddedWhole) {
    std::string profile = test::adobeLikeProfile();
    std::mt19937 rng(2);
    while (profile.size() < 150'000)
        profile.push_back(static_cast<char>(rng()));
    const Image image =
        test::makeImage(40, 20, 8, 24, 120, test::noisyRgb(40, 20), ColorSpace::profile(profile));
    const auto jpeg = jpeg::encode(image, 80);
    const auto png = png::encode(image);
    ASSERT_TRUE(jpeg && png);
    EXPECT_EQ(test::jpegIcc(*jpeg), profile);
    EXPECT_EQ(test::decodeJpeg(*jpeg)->width, 40);
    EXPECT_EQ(test::decodePng(*png)->icc, profile);
}

// A sink that takes the first `takes` writes and refuses every later one, as a full disk does.
class FillingSink final : public ByteSink {
public:
    explicit FillingSink(int takes) : takes_(takes) {}
    bool write(std::span<const std::uint8_t>) override {
        if (writes_++ < takes_) return true;
        ++refused_;
        return false;
    }
    int refused() const { return refused_; }

private:
    const int takes_;
    int writes_ = 0, refused_ = 0;
};

// A write that fails ends the encoding at once: it is reported, and nothing more is written.
TEST(Encoders, SinkThatStopsTakingEndsTheEncoding) {
    const Image image = test::makeImage(320, 240, 8, 24, 960, test::noisyRgb(320, 240, 4));
    for (const int takes : {0, 1, 5}) {
        FillingSink png(takes), jpeg(takes);
        EXPECT_FALSE(png::encode(image, png, {8, 3})) << takes;
        EXPECT_FALSE(jpeg::encode(image, 80, jpeg, {16, 3})) << takes;
        EXPECT_EQ(png.refused(), 1) << takes;
        EXPECT_EQ(jpeg.refused(), 1) << takes;
    }
}

// ImageMagick reads the files through libpng and libjpeg, which check every CRC and the zlib checksum.
class ImageMagick : public testing::Test {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("image_magick_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    Bytes decodeToRgb(const Bytes& file, const char* name) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const auto out = dir / "out.rgb";
        const auto r = process::run(
            "/usr/bin/convert", {"-regard-warnings", path.string(), "-depth", "8", "rgb:" + out.string()});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        std::ifstream in(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ImageMagick, ReadsStripedPngAndJpeg) {
    const Bytes rgb = test::noisyRgb(320, 240, 9);
    const Image image = test::makeImage(320, 240, 8, 24, 960, rgb);
    const auto png = png::encode(image, {10, 4});
    const auto jpeg = jpeg::encode(image, 80, {32, 4});
    ASSERT_TRUE(png && jpeg);
    EXPECT_THAT(decodeToRgb(*png, "page.png"), ElementsAreArray(rgb));
    EXPECT_THAT(decodeToRgb(*jpeg, "page.jpg"), ElementsAreArray(test::decodeJpeg(*jpeg)->pixels));
}

} // namespace
} // namespace mscan
