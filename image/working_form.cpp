/*
 * Turns batches of image rows into four-byte pixels along one of three paths: a colour profile
 * converter, grey scaling, or a plain copy of colour bytes. The converter is chosen once in make,
 * and pixels reuses it for every batch. The form only refers to the image, which must outlive it.
 */
#include "image/working_form.h"

namespace mscan {

std::optional<WorkingForm> WorkingForm::make(const Image& image) {
    WorkingForm form(image);
    if (image.colorSpace().model == ColorModel::icc) {
        using colorProfile::Input;
        const Input input = image.bitsPerPixel() == 24                 ? Input::rgb
                            : image.layout() == PixelLayout::skipFirst ? Input::fillerRgb
                                                                       : Input::rgbFiller;
        form.toSrgb_ = colorProfile::ToSrgb::make(image.colorSpace().icc, input);
        // A profile that yields no converter fails the whole form, so its colours never pass
        // through unconverted.
        if (!form.toSrgb_) return std::nullopt;
    }
    return form;
}

void WorkingForm::pixels(std::int64_t first, std::int64_t count, std::uint8_t* out) const {
    const auto w = static_cast<std::size_t>(image_.width());
    if (toSrgb_) {
        toSrgb_->rows(image_.row(first), static_cast<std::size_t>(image_.bytesPerRow()), w,
                      static_cast<std::size_t>(count), out);
        return;
    }
    for (std::int64_t r = first; r < first + count; ++r, out += 4 * w) {
        const std::uint8_t* in = image_.row(r);
        if (image_.isGray()) {
            const auto bits = static_cast<unsigned>(image_.bitsPerComponent());
            const unsigned max = (1u << bits) - 1;
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t bit = x * bits;
                // Samples lie high bits first and must not straddle bytes: at 2 bits, x = 5 starts
                // at bit 10, so byte 1 is shifted right by 4.
                const unsigned v = (in[bit / 8] >> (8 - bits - bit % 8)) & max;
                // Stretches to the full range: a 4-bit 7 becomes 7 × 255 / 15 = 119.
                const auto g = static_cast<std::uint8_t>(v * 255 / max);
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
                out[4 * x + 3] = 0;
            }
            continue;
        }
        const std::size_t step = image_.bitsPerPixel() == 24 ? 3 : 4;
        const std::uint8_t* p = in + (image_.layout() == PixelLayout::skipFirst ? 1 : 0);
        for (std::size_t x = 0; x < w; ++x, p += step) {
            out[4 * x] = p[0];
            out[4 * x + 1] = p[1];
            out[4 * x + 2] = p[2];
            out[4 * x + 3] = 0;
        }
    }
}

} // namespace mscan
