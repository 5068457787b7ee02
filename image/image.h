#pragma once
// The image of one page as the encoder takes it: a pixel buffer with its geometry, its colour space
// and the place of the filler byte in 32-bit colour. The buffer is shared, not copied, so an image can
// stand over the page buffer that collected the rows.

#include "image/pixel_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

using Bytes = std::vector<std::uint8_t>; // encoded files

enum class ColorModel { gray, sRGB, icc };

struct ColorSpace {
    ColorModel model = ColorModel::sRGB;
    std::string icc; // the profile's bytes when model is icc, else empty

    static ColorSpace gray() { return {ColorModel::gray, {}}; }
    static ColorSpace sRGB() { return {ColorModel::sRGB, {}}; }
    static ColorSpace profile(std::string bytes) { return {ColorModel::icc, std::move(bytes)}; }
};

// Where the fourth byte of a 32-bit colour pixel sits; the values are those of the bitmap information.
enum class PixelLayout : int {
    plain = 0,     // no alpha and no filler byte
    skipLast = 5,  // red, green, blue, filler
    skipFirst = 6, // filler, red, green, blue
};

class Image {
public:
    // Checks the description the way an image is made from raw bytes: grey at 1, 2, 4 or 8 bits
    // (bits per pixel = bits per component, plain layout), or colour at 8 bits per component with 24
    // bits per pixel (plain) or 32 (a filler byte, first or last). The rows must fit in `buffer`.
    // Nothing when the description cannot be an image.
    static std::optional<Image> make(std::int64_t width, std::int64_t height, std::int64_t bitsPerComponent,
                                     std::int64_t bitsPerPixel, std::int64_t bytesPerRow,
                                     ColorSpace colorSpace, PixelLayout layout,
                                     std::shared_ptr<const PixelBuffer> buffer);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::int64_t bitsPerComponent() const { return bitsPerComponent_; }
    std::int64_t bitsPerPixel() const { return bitsPerPixel_; }
    std::int64_t bytesPerRow() const { return bytesPerRow_; }
    const ColorSpace& colorSpace() const { return colorSpace_; }
    PixelLayout layout() const { return layout_; }
    bool isGray() const { return colorSpace_.model == ColorModel::gray; }

    const std::uint8_t* row(std::int64_t r) const {
        return buffer_->data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(bytesPerRow_);
    }
    // The buffer the rows live in (for tests: whether an image shares its source's bytes).
    const std::shared_ptr<const PixelBuffer>& buffer() const { return buffer_; }

private:
    Image() = default;

    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::int64_t bitsPerComponent_ = 0;
    std::int64_t bitsPerPixel_ = 0;
    std::int64_t bytesPerRow_ = 0;
    ColorSpace colorSpace_;
    PixelLayout layout_ = PixelLayout::plain;
    std::shared_ptr<const PixelBuffer> buffer_;
};

} // namespace mscan
