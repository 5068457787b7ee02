/*
 * Builds an image only from a description that passes every check, so code holding an Image can
 * walk its rows without testing the geometry again.
 */
#include "image/image.h"

namespace mscan {

namespace {

bool supported(std::int64_t bpc, std::int64_t bpp, ColorModel model, PixelLayout layout) {
    if (model == ColorModel::gray)
        return layout == PixelLayout::plain && bpp == bpc && (bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8);
    // Both colour models, sRGB and a profile, come under the rules from here on.
    if (bpc != 8) return false;
    if (bpp == 24) return layout == PixelLayout::plain;
    return bpp == 32 && (layout == PixelLayout::skipLast || layout == PixelLayout::skipFirst);
}

} // namespace

std::optional<Image> Image::make(std::int64_t width, std::int64_t height, std::int64_t bitsPerComponent,
                                 std::int64_t bitsPerPixel, std::int64_t bytesPerRow, ColorSpace colorSpace,
                                 PixelLayout layout, std::shared_ptr<const PixelBuffer> buffer) {
    if (!buffer || width <= 0 || height <= 0 || bytesPerRow <= 0) return std::nullopt;
    if (!supported(bitsPerComponent, bitsPerPixel, colorSpace.model, layout)) return std::nullopt;
    // The largest product, height * bytesPerRow, stays below 2^62, so this test has to come before
    // the two that multiply.
    constexpr auto maxSide = std::int64_t{1} << 31; // keeps every product below in 64 bits
    if (width >= maxSide || height >= maxSide || bytesPerRow >= maxSide) return std::nullopt;
    // Bits are rounded up to whole bytes: 10 pixels of 1 bit need 17 / 8 = 2 bytes.
    if (bytesPerRow < (width * bitsPerPixel + 7) / 8) return std::nullopt;
    // The last row must have its padding too: 3 rows of 16 bytes need 48, even if the pixels fill
    // only 13 of each 16.
    if (static_cast<std::uint64_t>(height * bytesPerRow) > buffer->size()) return std::nullopt;

    Image image;
    image.width_ = width;
    image.height_ = height;
    image.bitsPerComponent_ = bitsPerComponent;
    image.bitsPerPixel_ = bitsPerPixel;
    image.bytesPerRow_ = bytesPerRow;
    image.colorSpace_ = std::move(colorSpace);
    image.layout_ = layout;
    image.buffer_ = std::move(buffer);
    return image;
}

} // namespace mscan
