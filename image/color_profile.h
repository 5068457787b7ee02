#pragma once
// ICC colour profiles of colour pages, through Little CMS 2: which profiles can describe a page's RGB
// data, and the conversion of such data to sRGB.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace mscan::colorProfile {

// True when `bytes` are an ICC profile of an RGB colour space that converts to sRGB.
bool usableForRgb(std::string_view bytes);

// How the RGB bytes of a row are laid out on the way in.
enum class Input { rgb, rgbFiller, fillerRgb };

// A conversion from a profile's RGB to sRGB, 8 bits per component, rows of red, green, blue and one
// ignored byte. Safe to use from several threads at once.
class ToSrgb {
public:
    static std::optional<ToSrgb> make(std::string_view profile, Input input);
    void rows(const std::uint8_t* in, std::size_t inBytesPerRow, std::size_t width, std::size_t count,
              std::uint8_t* out) const;

private:
    std::shared_ptr<void> transform_;
};

} // namespace mscan::colorProfile
