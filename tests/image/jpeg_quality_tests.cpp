// What a JPEG page looks like to whoever opens it: its size and its closeness to the scan, through
// libjpeg-turbo and through ImageMagick, on one thread (one piece) and on several (strips).

#include "base/process.h"
#include "image/jpeg_writer.h"
#include "tests/image/decoders.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <random>

namespace mscan {
namespace {

using testing::ElementsAreArray;

double psnr(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Dark strokes on off-white paper without noise: the sharp edges that ringing shows on.
Bytes textOnPaper(std::int64_t w, std::int64_t h) {
    std::mt19937 rng(3);
    Bytes out(static_cast<std::size_t>(w * h * 3));
    for (std::size_t i = 0; i < out.size(); i += 3) {
        out[i] = 0xFB;
        out[i + 1] = 0xFA;
        out[i + 2] = 0xF6;
    }
    for (int stroke = 0; stroke < 400; ++stroke) {
        const std::int64_t x0 = rng() % (w - 12), y0 = rng() % (h - 30);
        const bool upright = rng() % 2;
        for (std::int64_t y = y0; y < y0 + (upright ? 30 : 3); ++y)
            for (std::int64_t x = x0; x < x0 + (upright ? 3 : 12); ++x)
                std::fill_n(&out[static_cast<std::size_t>((y * w + x) * 3)], 3, std::uint8_t{0x20});
    }
    return out;
}

enum class Form { rgb, fillerFirst, grey };

struct PageCase {
    const char* name;
    std::int64_t width, height;
    bool text; // else a noisy scan
    Form form;
    double minPsnr; // dB against the source, as the page has always come out (less 0.1 dB)
};

inline void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

struct Source {
    Image image;
    Bytes pixels; // what a decoder should come close to: RGB, or grey
    int channels;
};

Source sourceOf(const PageCase& c) {
    const Bytes rgb = c.text ? textOnPaper(c.width, c.height) : test::noisyRgb(c.width, c.height, 4);
    const auto n = static_cast<std::size_t>(c.width * c.height);
    if (c.form == Form::grey) {
        Bytes grey(n);
        for (std::size_t i = 0; i < n; ++i)
            grey[i] = rgb[3 * i + 1];
        return {test::makeImage(c.width, c.height, 8, 8, c.width, grey, ColorSpace::gray()), grey, 1};
    }
    if (c.form == Form::fillerFirst) {
        Bytes xrgb(4 * n, 0xFF);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(&rgb[3 * i], 3, &xrgb[4 * i + 1]);
        return {test::makeImage(c.width, c.height, 8, 32, 4 * c.width, xrgb, ColorSpace::sRGB(),
                                PixelLayout::skipFirst),
                rgb, 3};
    }
    return {test::makeImage(c.width, c.height, 8, 24, 3 * c.width, rgb), rgb, 3};
}

class JpegPages : public testing::TestWithParam<PageCase> {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("jpeg_pages_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The file as ImageMagick reads it (through its own libjpeg), as raw RGB or grey bytes.
    Bytes magickDecode(const Bytes& file, int channels) {
        const auto in = dir / "page.jpg", out = dir / "page.raw";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const auto r = process::run("/usr/bin/convert", {"-regard-warnings", in.string(), "-depth", "8",
                                                         (channels == 1 ? "gray:" : "rgb:") + out.string()});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        std::ifstream raw(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(raw), {});
    }
};

// Page sizes that end inside an MCU both ways, and heights of several default strips with a short
// last one. Each thread count gives the same pixels: the strips' restart markers only reset what a
// new strip starts from.
TEST_P(JpegPages, DecodeToTheSizeAndCloseToTheScanOnAnyThreadCount) {
    const PageCase& c = GetParam();
    const Source src = sourceOf(c);
    const auto onePiece = jpeg::encode(src.image, 80, {0, 1});
    ASSERT_TRUE(onePiece);
    const auto reference = test::decodeJpeg(*onePiece);
    ASSERT_TRUE(reference);
    for (const unsigned threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const auto file = jpeg::encode(src.image, 80, {0, threads});
        ASSERT_TRUE(file);
        const auto decoded = test::decodeJpeg(*file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_EQ(decoded->channels, src.channels);
        EXPECT_GE(psnr(decoded->pixels, src.pixels), c.minPsnr);
        EXPECT_THAT(decoded->pixels, ElementsAreArray(reference->pixels));
        // Restart markers between strips cost a few bytes each, nothing like the 2 % a user would see.
        EXPECT_LT(std::abs(static_cast<double>(file->size()) - static_cast<double>(onePiece->size())),
                  0.02 * static_cast<double>(onePiece->size()));
        const Bytes magick = magickDecode(*file, src.channels);
        ASSERT_EQ(magick.size(), src.pixels.size());
        EXPECT_GE(psnr(magick, src.pixels), c.minPsnr);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, JpegPages,
                         testing::Values(PageCase{"NoisyColour", 611, 533, false, Form::rgb, 32.5},
                                         PageCase{"TextColour", 611, 533, true, Form::rgb, 39.8},
                                         PageCase{"NoisyFillerFirst", 250, 700, false, Form::fillerFirst,
                                                  32.5},
                                         PageCase{"NoisyGrey", 333, 1001, false, Form::grey, 34.3},
                                         PageCase{"TextGrey", 333, 1001, true, Form::grey, 40.0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mscan
