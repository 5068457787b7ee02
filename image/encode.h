#pragma once
// The encoding of one finished page into the bytes of a JPEG or PNG file, after the clean-ups that the
// requested pixel type calls for. No state: every call stands alone.

#include "image/byte_sink.h"
#include "image/image.h"
#include "image/strips_ahead.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace mscan::Encode {

inline constexpr std::string_view jpegFormat = "jpg"; // the one format name that selects JPEG (exact)
inline constexpr std::string_view jpegType = "public.jpeg";
inline constexpr std::string_view pngType = "public.png";
inline constexpr double jpegQuality = 0.8;

// Pixel types of a scan request.
inline constexpr int scannerOwn = -1, blackAndWhite = 0, grey = 1, colour = 2;

// The output type for a format name: JPEG for "jpg", PNG for every other name.
std::string_view outputType(std::string_view format);

// For a page of this size and kind, the file to make strip by strip while its rows still come in: for
// 8-bit grey or 24-bit colour rows that no clean-up needs the whole page for. Nothing for every other
// page.
std::unique_ptr<StripsAhead> stripsAhead(std::int64_t width, std::int64_t height,
                                         std::int64_t bitsPerComponent, std::int64_t bitsPerPixel,
                                         std::string_view format, int pixeltype);
// The page encoded as `format` after the clean-ups for `pixeltype`, from the strips `ahead` has
// encoded of it where there are any; nothing when it cannot be encoded.
std::optional<Bytes> page(const Image& image, std::string_view format, int pixeltype,
                          StripsAhead* ahead = nullptr);
// The same file written to `sink` as it is made; false when it could not be, with part of it there.
bool page(const Image& image, std::string_view format, int pixeltype, StripsAhead* ahead, ByteSink& sink);

// An 8-bit grey image of the same pixels when every pixel is neutral (red = green = blue in sRGB),
// else nothing.
std::optional<Image> grayIfNeutral(const Image& image);

// The image as 24-bit sRGB, or nothing.
std::optional<Image> dropAlpha(const Image& image);

} // namespace mscan::Encode
