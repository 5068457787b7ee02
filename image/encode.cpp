/*
 * Shrinks a page where its pixel type allows, then hands it to the JPEG or PNG encoder. Both
 * conversions, to 8-bit grey and to 24-bit colour, read the page through forEachWorkingStrip,
 * whose strips run in parallel and fill separate rows of one output buffer. A conversion that
 * gives nothing is no error: the page is encoded as it stands. stripsAhead and page apply the same
 * test, asItComes, so strips encoded early serve only a page that needs no conversion.
 */
#include "image/encode.h"

#include "image/jpeg_writer.h"
#include "image/parallel.h"
#include "image/png_writer.h"
#include "image/working_form.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace mscan::Encode {

namespace {

// Rows converted to the working form at a time: small enough to stay in the cache.
constexpr std::int64_t workingRows = 32;

// Runs `strip(first, count, working)` over the image in strips of working-form rows, on several
// cores. False when the working form cannot be made or a strip failed or asked to stop.
template <typename Strip>
bool forEachWorkingStrip(const Image& image, Strip strip) {
    const auto form = WorkingForm::make(image);
    if (!form) return false;
    const std::int64_t h = image.height();
    // Rounded up so that a short last strip counts: 100 rows give 131 / 32 = 4 strips, the last of
    // 4 rows.
    const auto count = static_cast<std::size_t>((h + workingRows - 1) / workingRows);
    std::atomic<bool> stop{false};
    const bool ran = parallel::forEach(count, 0, [&](std::size_t i) {
        // After one strip fails or finds colour, strips not yet begun return at once; those
        // already running finish.
        if (stop) return;
        const auto first = static_cast<std::int64_t>(i) * workingRows;
        const std::int64_t n = std::min(workingRows, h - first);
        thread_local std::vector<std::uint8_t> working; // the thread's, for its next strips and pages
        working.resize(static_cast<std::size_t>(4 * image.width() * n));
        form->pixels(first, n, working.data());
        if (!strip(first, n, working.data())) stop = true;
    });
    return ran && !stop;
}

} // namespace

std::string_view outputType(std::string_view format) {
    return format == jpegFormat ? jpegType : pngType;
}

// Tests and converts in one pass, dropping the part-filled buffer when a colour pixel turns up. An
// empty result can also mean that the working form could not be made, so it does not prove that
// the page has colour.
std::optional<Image> grayIfNeutral(const Image& image) {
    const auto w = static_cast<std::size_t>(image.width());
    auto grey = std::make_shared<PixelBuffer>(w * static_cast<std::size_t>(image.height()));
    const bool neutral =
        forEachWorkingStrip(image, [&](std::int64_t first, std::int64_t n, const std::uint8_t* px) {
            // Strips share no output rows, so they need no lock: strip 2 starts at row 64, byte 64
            // * w.
            std::uint8_t* out = grey->data() + static_cast<std::size_t>(first) * w;
            const std::size_t pixels = w * static_cast<std::size_t>(n);
            for (std::size_t i = 0; i < pixels; ++i, px += 4) {
                if (px[0] != px[1] || px[1] != px[2]) return false; // a colour pixel: the page stays colour
                out[i] = px[0];
            }
            return true;
        });
    if (!neutral) return std::nullopt;
    return Image::make(image.width(), image.height(), 8, 8, image.width(), ColorSpace::gray(),
                       PixelLayout::plain, std::move(grey));
}

std::optional<Image> dropAlpha(const Image& image) {
    const auto w = static_cast<std::size_t>(image.width());
    auto rgb = std::make_shared<PixelBuffer>(3 * w * static_cast<std::size_t>(image.height()));
    const bool done =
        forEachWorkingStrip(image, [&](std::int64_t first, std::int64_t n, const std::uint8_t* px) {
            std::uint8_t* out = rgb->data() + 3 * static_cast<std::size_t>(first) * w;
            const std::size_t pixels = w * static_cast<std::size_t>(n);
            for (std::size_t i = 0; i < pixels; ++i, px += 4, out += 3) {
                out[0] = px[0];
                out[1] = px[1];
                out[2] = px[2];
            }
            return true;
        });
    if (!done) return std::nullopt;
    // The pixels come from the working form, so the result is marked sRGB and the source's own
    // profile is not carried over.
    return Image::make(image.width(), image.height(), 8, 24, image.width() * 3, ColorSpace::sRGB(),
                       PixelLayout::plain, std::move(rgb));
}

namespace {

int jpegQualityPercent() {
    // Rounded, because a cast alone would cut a product that lands just below a whole number.
    return static_cast<int>(std::lround(jpegQuality * 100));
}

// The page is written as its rows are: none of the clean-ups of `page` applies.
bool asItComes(std::int64_t bitsPerComponent, std::int64_t bitsPerPixel, int pixeltype) {
    // A 24-bit page wanted as grey has to wait for its last row, since one colour pixel anywhere
    // keeps it in colour. 32-bit pages are left out because their fourth byte may have to go.
    return bitsPerComponent == 8 && (bitsPerPixel == 8 || (bitsPerPixel == 24 && pixeltype != grey));
}

} // namespace

std::unique_ptr<StripsAhead> stripsAhead(std::int64_t width, std::int64_t height,
                                         std::int64_t bitsPerComponent, std::int64_t bitsPerPixel,
                                         std::string_view format, int pixeltype) {
    if (!asItComes(bitsPerComponent, bitsPerPixel, pixeltype)) return nullptr;
    const bool gray = bitsPerPixel == 8;
    if (outputType(format) == jpegType) return jpeg::stripsAhead(width, height, gray, jpegQualityPercent());
    return png::stripsAhead(width, height, gray);
}

std::optional<Bytes> page(const Image& image, std::string_view format, int pixeltype, StripsAhead* ahead) {
    return inMemory([&](ByteSink& sink) { return page(image, format, pixeltype, ahead, sink); });
}

bool page(const Image& image, std::string_view format, int pixeltype, StripsAhead* ahead, ByteSink& sink) {
    if (ahead && asItComes(image.bitsPerComponent(), image.bitsPerPixel(), pixeltype))
        return ahead->finish(image, sink);
    // Owns the converted page that current may point to, so it must live until the encoder
    // returns.
    std::optional<Image> cleaned;
    const Image* current = &image;
    if (pixeltype == grey && current->bitsPerPixel() >= 24) {
        if ((cleaned = grayIfNeutral(*current))) current = &*cleaned;
    }
    if (pixeltype != blackAndWhite && current->bitsPerPixel() == 32) {
        if (auto rgb = dropAlpha(*current)) {
            // current still points to the caller's image here, since a grey result has 8 bits per
            // pixel and fails the test above; overwriting cleaned therefore leaves no dangling
            // pointer.
            cleaned = std::move(rgb);
            current = &*cleaned;
        }
    }
    if (outputType(format) == jpegType) return jpeg::encode(*current, jpegQualityPercent(), sink);
    return png::encode(*current, sink);
}

} // namespace mscan::Encode
