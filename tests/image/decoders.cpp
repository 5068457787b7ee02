/*
 * Reads PNG and JPEG files back into one common form, so a test can compare pixels whatever the
 * format. A file that cannot be decoded comes back as an empty optional, while a page description
 * that Image::make refuses throws. The page and profile builders work from fixed formulas and a
 * seed, so a test can build the same input again and compute what to expect from it.
 */
#include "tests/image/decoders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <lcms2.h>
#include <memory>
#include <random>
#include <spng.h>
#include <stdexcept>
#include <turbojpeg.h>

namespace mscan::test {

std::optional<Decoded> decodePng(const Bytes& file) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx || spng_set_png_buffer(ctx.get(), file.data(), file.size()) != 0) return std::nullopt;
    // Critical and ancillary chunks alike fail on a wrong checksum, so a damaged profile chunk is
    // not quietly dropped.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size) != 0) return std::nullopt;
    Bytes raw(size);
    if (spng_decode_image(ctx.get(), raw.data(), size, SPNG_FMT_PNG, 0) != 0) return std::nullopt;
    Decoded d;
    d.width = ihdr.width;
    d.height = ihdr.height;
    d.bitDepth = ihdr.bit_depth;
    // Palette and alpha files get 0 channels here and are refused below.
    d.channels = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE   ? 1
                 : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3
                                                                : 0;
    if (d.channels == 0 || (ihdr.bit_depth != 8 && ihdr.bit_depth != 1)) return std::nullopt;
    if (ihdr.bit_depth == 1) {
        // Packed rows start on a whole byte, leftmost pixel in the highest bit: with 10 pixels a
        // row takes 2 bytes, and x = 9 is byte 1 shifted right by 6.
        const std::size_t stride = (ihdr.width + 7) / 8;
        for (std::uint32_t y = 0; y < ihdr.height; ++y)
            for (std::uint32_t x = 0; x < ihdr.width; ++x)
                d.pixels.push_back((raw[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
    } else {
        d.pixels = std::move(raw);
    }
    spng_iccp iccp{};
    // A file without a profile leaves icc empty. The length is passed because ICC data contains
    // zero bytes.
    if (spng_get_iccp(ctx.get(), &iccp) == 0) d.icc.assign(iccp.profile, iccp.profile_len);
    return d;
}

std::optional<Decoded> decodeJpeg(const Bytes& file) {
    std::unique_ptr<void, decltype(&tjDestroy)> h(tjInitDecompress(), tjDestroy);
    int w = 0, hgt = 0, sub = 0, cs = 0;
    auto* data = const_cast<unsigned char*>(file.data());
    if (tjDecompressHeader3(h.get(), data, file.size(), &w, &hgt, &sub, &cs) != 0) return std::nullopt;
    Decoded d;
    d.width = w;
    d.height = hgt;
    d.channels = cs == TJCS_GRAY ? 1 : 3;
    d.pixels.resize(static_cast<std::size_t>(w) * hgt * d.channels);
    // A pitch of 0 means rows without padding, which is how pixels was sized.
    if (tjDecompress2(h.get(), data, file.size(), d.pixels.data(), w, 0, hgt,
                      d.channels == 1 ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
        return std::nullopt;
    d.icc = jpegIcc(file);
    return d;
}

std::string jpegIcc(const Bytes& file) {
    std::string icc;
    for (std::size_t pos = 2; pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA;) {
        // The big-endian length counts its own two bytes but not the marker, hence the step of 2 +
        // len.
        const std::size_t len = static_cast<std::size_t>(file[pos + 2]) << 8 | file[pos + 3];
        // After the length come 12 bytes of name with its final zero, then a sequence number and a
        // count, so profile data starts at pos + 18 and is len - 16 long. Segments are joined in
        // file order.
        if (file[pos + 1] == 0xE2 && len > 16 && std::memcmp(&file[pos + 4], "ICC_PROFILE", 12) == 0)
            icc.append(reinterpret_cast<const char*>(&file[pos + 18]), len - 16);
        pos += 2 + len;
    }
    return icc;
}

Image makeImage(std::int64_t w, std::int64_t h, std::int64_t bpc, std::int64_t bpp, std::int64_t bpr,
                Bytes pixels, ColorSpace cs, PixelLayout layout) {
    auto buffer = std::make_shared<PixelBuffer>(pixels.size());
    std::copy(pixels.begin(), pixels.end(), buffer->data());
    auto image = Image::make(w, h, bpc, bpp, bpr, std::move(cs), layout, std::move(buffer));
    if (!image) throw std::runtime_error("test image description rejected");
    return *image;
}

Bytes noisyRgb(std::int64_t w, std::int64_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 6);
    Bytes out(static_cast<std::size_t>(w * h * 3));
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The base stays within 160 to 240, and 7 * c shifts the wave so that the channels
                // differ.
                const double base = 200 + 40 * std::sin(static_cast<double>(x + 7 * c) / 23.0) *
                                              std::cos(static_cast<double>(y) / 17.0);
                out[static_cast<std::size_t>((y * w + x) * 3 + c)] =
                    static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0.0, 255.0));
            }
    return out;
}

std::string adobeLikeProfile() {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    // The first call, without a buffer, only reports the size; the second fills the string.
    cmsSaveProfileToMem(p, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

} // namespace mscan::test
