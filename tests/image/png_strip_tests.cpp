// The PNG strips compressed side by side, each matching against the filtered bytes before it: pages
// of every kind decode to exactly their pixels in two independent readers, and the joined stream is
// one zlib stream whose checksum holds.

#include "base/process.h"
#include "image/png_writer.h"
#include "tests/image/decoders.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <unistd.h>
#include <zlib.h>

namespace mscan {
namespace {

// Where two pixel arrays first differ, or -1 when they are equal: a page's worth of bytes is too
// many to print.
std::int64_t firstDifference(const Bytes& a, const Bytes& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ia == a.end() && ib == b.end() ? -1 : ia - a.begin();
}

// What is on the page, as grey levels per pixel and channel.
enum class Content { noisy, flat, text };

// Text-like: lines of dark glyphs from a small alphabet of blocky shapes on white paper, so rows
// repeat within a line and glyphs repeat across the page, as matching finds on a clean scan.
std::uint8_t textLevel(std::int64_t x, std::int64_t y) {
    constexpr std::int64_t lineHeight = 24, glyphHeight = 16, glyphWidth = 12, margin = 8;
    const std::int64_t line = y / lineHeight, inLine = y % lineHeight;
    if (inLine >= glyphHeight || x < margin) return 0xFB;
    const std::int64_t slot = (x - margin) / glyphWidth, gx = (x - margin) % glyphWidth;
    const auto glyph = static_cast<unsigned>((slot * 7 + line * 13) % 23); // one of 23 shapes
    if (glyph == 0 || gx >= glyphWidth - 2) return 0xFB;                   // a space, the gap between
    const bool ink = ((glyph * 2654435761u) >> ((gx / 2 + (inLine / 4) * 5) % 29)) & 1;
    return ink ? 0x20 : 0xFB;
}

Bytes levels(Content content, std::int64_t w, std::int64_t h, int channels) {
    if (content == Content::noisy) {
        const Bytes rgb = test::noisyRgb(w, h, 3);
        if (channels == 3) return rgb;
        Bytes grey(static_cast<std::size_t>(w * h));
        for (std::size_t i = 0; i < grey.size(); ++i)
            grey[i] = rgb[3 * i + 1];
        return grey;
    }
    Bytes out(static_cast<std::size_t>(w * h * channels));
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                out[static_cast<std::size_t>((y * w + x) * channels + c)] =
                    content == Content::flat ? 0xF8 : textLevel(x + 3 * c, y);
    return out;
}

struct Case {
    const char* name;
    std::int64_t width, height;
    int bits; // 1 or 8 grey, 24 or 32 (a filler byte last) colour
    Content content;
    std::int64_t stripRows; // 0: the writer's own choice
};

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The image for a case, and what a decoder gives back: grey at 8 bits (1-bit spread to 0 and 255),
// colour as RGB.
struct Page {
    Image image;
    Bytes expected;
};

Page makePage(const Case& c) {
    const bool grey = c.bits <= 8;
    const Bytes v = levels(c.content, c.width, c.height, grey ? 1 : 3);
    const std::int64_t bpr = (c.width * c.bits + 7) / 8;
    Bytes src(static_cast<std::size_t>(bpr * c.height), 0), expected;
    for (std::int64_t y = 0; y < c.height; ++y) {
        std::uint8_t* row = &src[static_cast<std::size_t>(y * bpr)];
        for (std::int64_t x = 0; x < c.width; ++x) {
            const std::uint8_t* p = &v[static_cast<std::size_t>((y * c.width + x) * (grey ? 1 : 3))];
            if (c.bits == 1) {
                const bool white = p[0] > 128;
                row[x / 8] |= static_cast<std::uint8_t>(white << (7 - x % 8));
                expected.push_back(white ? 255 : 0);
            } else if (grey) {
                row[x] = p[0];
                expected.push_back(p[0]);
            } else {
                std::memcpy(row + x * (c.bits / 8), p, 3);
                expected.insert(expected.end(), p, p + 3);
            }
        }
    }
    return {test::makeImage(c.width, c.height, c.bits == 1 ? 1 : 8, c.bits, bpr, std::move(src),
                            grey ? ColorSpace::gray() : ColorSpace::sRGB(),
                            c.bits == 32 ? PixelLayout::skipLast : PixelLayout::plain),
            std::move(expected)};
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The zlib stream of a PNG file: its IDAT chunks joined.
Bytes idatStream(const Bytes& file) {
    Bytes stream;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = bigEndian32(&file[at]);
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        at += 12 + length;
    }
    return stream;
}

// Inflates with zlib, which checks the stream's Adler-32 at its end; nothing when zlib refuses it.
std::optional<Bytes> inflateChecked(const Bytes& stream, std::size_t expectedSize) {
    Bytes out(expectedSize + 1); // one more, so that a stream longer than expected shows
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
        return std::nullopt;
    out.resize(size);
    return out;
}

// ImageMagick reads through libpng, which checks every CRC and the zlib checksum.
class PngStrips : public testing::TestWithParam<Case> {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("png_strips_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    Bytes imageMagick(const Bytes& file, bool grey) {
        const auto path = dir / "page.png", out = dir / "out.raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const auto r = process::run("/usr/bin/convert", {"-regard-warnings", path.string(), "-depth", "8",
                                                         (grey ? "gray:" : "rgb:") + out.string()});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        std::ifstream in(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_P(PngStrips, DecodeToExactlyThePixelsWithTheirChecksum) {
    const Case& c = GetParam();
    const Page page = makePage(c);
    const auto file = png::encode(page.image, {c.stripRows, 3});
    ASSERT_TRUE(file);

    const auto decoded = test::decodePng(*file);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(firstDifference(decoded->pixels, page.expected), -1);

    const std::size_t rowBytes = c.bits <= 8 ? static_cast<std::size_t>((c.width * c.bits + 7) / 8)
                                             : static_cast<std::size_t>(c.width * 3);
    const auto filtered =
        inflateChecked(idatStream(*file), static_cast<std::size_t>(c.height) * (rowBytes + 1));
    ASSERT_TRUE(filtered) << "zlib refuses the joined stream or its checksum";
    EXPECT_EQ(filtered->size(), static_cast<std::size_t>(c.height) * (rowBytes + 1));

    EXPECT_EQ(firstDifference(imageMagick(*file, c.bits <= 8), page.expected), -1);
}

// Strips of a few rows make many strips, each with the window before it as its dictionary; rows
// wider than the window make a dictionary of part of one row. A text page of 1500 × 600 in strips
// of 100 rows is big enough for the thorough match finder to win its strips, blank paper goes to the
// run coder, noise stays with the fast match finder.
const Case cases[] = {
    {"NoisyColour", 203, 77, 24, Content::noisy, 8},
    {"NoisyGrey", 640, 90, 8, Content::noisy, 16},
    {"FlatColour", 600, 300, 24, Content::flat, 40},
    {"TextColour", 1500, 600, 24, Content::text, 100},
    {"TextColourFiller", 700, 200, 32, Content::text, 7},
    {"TextGrey", 1500, 600, 8, Content::text, 0},
    {"TextOneBit", 1203, 200, 1, Content::text, 5},
    {"OneRow", 500, 1, 24, Content::text, 0},
    {"TinyOnePixel", 1, 1, 8, Content::noisy, 0},
    {"TinyStripsOfOneRow", 3, 40, 24, Content::text, 1},
    {"WideRowsBeyondTheWindow", 14000, 12, 24, Content::text, 2},
};

INSTANTIATE_TEST_SUITE_P(Pages, PngStrips, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A page of noise whose rows repeat every 48 rows: noise does not compress, so only matching a
// strip against the strip before it, through its dictionary, makes the page small.
TEST(PngStrips, StripsMatchAcrossTheirBorders) {
    constexpr std::int64_t w = 100, period = 48, h = 480;
    const Bytes block = test::noisyRgb(w, period, 11);
    Bytes rgb;
    for (std::int64_t y = 0; y < h; y += period)
        rgb.insert(rgb.end(), block.begin(), block.end());
    const auto file = png::encode(test::makeImage(w, h, 8, 24, w * 3, rgb), {period, 3});
    ASSERT_TRUE(file);
    const auto decoded = test::decodePng(*file);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(firstDifference(decoded->pixels, rgb), -1);
    // The first period is stored nearly whole; the nine after it come to a few hundred bytes each.
    EXPECT_LT(file->size(), block.size() + 9 * 400);
}

} // namespace
} // namespace mscan
