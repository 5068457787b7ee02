#pragma once
// The working form of the clean-ups: sRGB, 8 bits per component, 4 bytes a pixel (red, green, blue,
// an ignored byte), made a few rows at a time so that no clean-up needs a 4-byte copy of a whole page.

#include "image/color_profile.h"
#include "image/image.h"

#include <cstdint>
#include <optional>

namespace mscan {

class WorkingForm {
public:
    static std::optional<WorkingForm> make(const Image& image);

    // Rows [first, first + count) of the image in the working form, 4 × width bytes a row, into `out`.
    // Grey becomes equal red, green and blue; a profile's colours are converted to sRGB.
    void pixels(std::int64_t first, std::int64_t count, std::uint8_t* out) const;

private:
    explicit WorkingForm(const Image& image) : image_(image) {}
    const Image& image_;
    std::optional<colorProfile::ToSrgb> toSrgb_;
};

} // namespace mscan
