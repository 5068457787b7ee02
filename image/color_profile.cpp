#include "image/color_profile.h"

#include <lcms2.h>

namespace mscan::colorProfile {

namespace {

// The rendering intent a colour page is drawn with: perceptual, Little CMS's default, which is the
// colorimetric conversion for the matrix profiles that scanners carry.
constexpr cmsUInt32Number intent = INTENT_PERCEPTUAL;

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

cmsUInt32Number format(Input input) {
    switch (input) {
    case Input::rgb:
        return TYPE_RGB_8;
    case Input::rgbFiller:
        return TYPE_RGBA_8;
    case Input::fillerRgb:
        return TYPE_ARGB_8;
    }
    return TYPE_RGB_8;
}

std::shared_ptr<void> makeTransform(std::string_view bytes, Input input) {
    Profile source(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
    if (!source || cmsGetColorSpace(source.get()) != cmsSigRgbData) return nullptr;
    Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb) return nullptr;
    // Without the cache a transform holds no state between calls, so strips convert in parallel.
    cmsHTRANSFORM t =
        cmsCreateTransform(source.get(), format(input), srgb.get(), TYPE_RGBA_8, intent, cmsFLAGS_NOCACHE);
    if (!t) return nullptr;
    return std::shared_ptr<void>(t, [](void* p) { cmsDeleteTransform(p); });
}

} // namespace

bool usableForRgb(std::string_view bytes) {
    return makeTransform(bytes, Input::rgb) != nullptr;
}

std::optional<ToSrgb> ToSrgb::make(std::string_view profile, Input input) {
    auto t = makeTransform(profile, input);
    if (!t) return std::nullopt;
    ToSrgb c;
    c.transform_ = std::move(t);
    return c;
}

void ToSrgb::rows(const std::uint8_t* in, std::size_t inBytesPerRow, std::size_t width, std::size_t count,
                  std::uint8_t* out) const {
    cmsDoTransformLineStride(transform_.get(), in, out, static_cast<cmsUInt32Number>(width),
                             static_cast<cmsUInt32Number>(count), static_cast<cmsUInt32Number>(inBytesPerRow),
                             static_cast<cmsUInt32Number>(4 * width), 0, 0);
}

} // namespace mscan::colorProfile
