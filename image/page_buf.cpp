#include "image/page_buf.h"

#include "base/files.h"
#include "image/color_profile.h"
#include "image/sample_narrowing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace mscan {

namespace {

constexpr std::int64_t maxInt64 = std::numeric_limits<std::int64_t>::max();
// The filler byte of 32-bit colour is found from about this many evenly spaced pixels.
constexpr std::int64_t layoutSamples = 20000;
// Far above a scanner's profile (tens of KiB) and the largest ones in use (a few MiB); a larger
// file, like one that is no file, describes no page.
constexpr std::size_t maxProfileBytes = 16 * 1024 * 1024;

ColorSpace colorSpaceFor(std::int64_t comps, const std::optional<std::string>& profile) {
    if (comps == 1) return ColorSpace::gray();
    if (profile) {
        // Profiles are often links into the system's colour folders.
        auto read = files::read(*profile, maxProfileBytes, files::Links::followed);
        if (read && colorProfile::usableForRgb(read.content))
            return ColorSpace::profile(std::move(read.content));
    }
    return ColorSpace::sRGB();
}

// Grey 1-bit data is read with 0 as black; a page whose bits are mostly 0 came from a scanner that uses
// 1 for black, and is inverted so that every page comes out mostly white.
bool mostlyZeroBits(const std::uint8_t* p, std::size_t n) {
    std::uint64_t ones = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        ones += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; i < n; ++i)
        ones += static_cast<std::uint64_t>(std::popcount(p[i]));
    return ones < 4 * static_cast<std::uint64_t>(n);
}

// Which byte of a 32-bit colour pixel is the filler: the first when it is the same in every sampled
// pixel while the fourth is not, otherwise the fourth.
PixelLayout fillerPlace(const std::uint8_t* p, std::int64_t n) {
    if (n < 4) return PixelLayout::skipLast;
    const std::int64_t step = n >= layoutSamples ? n / layoutSamples : 1;
    bool firstSame = true, fourthSame = true;
    for (std::int64_t g = 0; 4 * g + 3 < n && (firstSame || fourthSame); g += step) {
        firstSame = firstSame && p[4 * g] == p[0];
        fourthSame = fourthSame && p[4 * g + 3] == p[3];
    }
    return firstSame && !fourthSame ? PixelLayout::skipFirst : PixelLayout::skipLast;
}

} // namespace

PageBuf::PageBuf(std::int64_t width, std::int64_t height, std::int64_t bpr, std::int64_t bpc,
                 std::int64_t bpp, std::int64_t comps, int type, bool bigEndian,
                 std::optional<std::string> profile)
    : width(width), height(height), bpr(bpr), bpc(bpc), bpp(bpp), comps(comps), type(type),
      bigEndian(bigEndian), profile(std::move(profile)), data_(std::make_shared<PixelBuffer>()) {
    if (height > 0 && bpr > 0 && height <= maxInt64 / bpr)
        data_->growOverOld(static_cast<std::size_t>(height * bpr));
}

void PageBuf::clearUpTo(std::size_t to) {
    if (to <= clean_) return;
    std::memset(data_->data() + clean_, 0, to - clean_);
    clean_ = to;
}

std::span<const std::uint8_t> PageBuf::data() {
    clearUpTo(data_->size());
    return {data_->data(), data_->size()};
}

void PageBuf::put(std::span<const std::uint8_t> band, std::int64_t startRow, std::int64_t rows) {
    // A band before the first row, or one so far out that its offset cannot be counted, has no place
    // in the page.
    if (startRow < 0 || rows < 0 || startRow > maxInt64 - rows) return;
    const std::int64_t end = startRow + rows;
    if (bpr > 0 && end > maxInt64 / bpr) return;
    const auto needed = static_cast<std::size_t>(end * bpr);
    // Growing may move the buffer, and a band over rows received changes what a reader of them may
    // be reading: such a reader keeps the old buffer.
    if (inPlace_ && (needed > data_->size() || startRow < rows_)) inPlace_.reset();
    if (data_.use_count() > (inPlace_ ? 2 : 1)) {
        // An image still reads the old bytes. So may the reader of the rows in place, which keeps
        // them: the next one reads the new buffer.
        inPlace_.reset();
        data_ = std::make_shared<PixelBuffer>(*data_);
    }
    if (bpr > 0) {
        data_->growOverOld(needed);
        const auto at = static_cast<std::size_t>(startRow * bpr);
        const std::size_t count = std::min(static_cast<std::size_t>(rows * bpr), band.size());
        // Rows skipped since the last band are cleared first; the band then goes where it belongs,
        // and what of its rows it leaves unwritten is cleared after it.
        clearUpTo(at);
        std::memcpy(data_->data() + at, band.data(), count);
        clean_ = std::max(clean_, at + count);
        clearUpTo(needed);
    }
    rows_ = std::max(rows_, end);
}

bool PageBuf::adopt(std::shared_ptr<PixelBuffer> rows) {
    if (!rows || rows_ > 0 || height <= 0 || bpr <= 0 || height > maxInt64 / bpr ||
        rows->size() < static_cast<std::size_t>(height * bpr))
        return false;
    inPlace_.reset();
    data_ = std::move(rows);
    rows_ = height;
    clean_ = data_->size();
    return true;
}

std::optional<Image> PageBuf::image() const {
    return imageOf(data_);
}

std::shared_ptr<const Image> PageBuf::rowsInPlace() {
    if (!inPlace_ && height > 0 && bpc == 8 && (bpp == 8 || bpp == 24) && bpp == 8 * comps && width > 0 &&
        data_->size() == static_cast<std::size_t>(height * bpr)) {
        // Only the geometry matters to a reader of rows; the page's colour space comes with its image.
        if (auto image =
                Image::make(width, height, 8, bpp, bpr, comps == 1 ? ColorSpace::gray() : ColorSpace::sRGB(),
                            PixelLayout::plain, data_))
            inPlace_ = std::make_shared<const Image>(std::move(*image));
    }
    return inPlace_;
}

std::optional<Image> PageBuf::takeImage() {
    inPlace_.reset();
    auto image = imageOf(std::exchange(data_, std::make_shared<PixelBuffer>()));
    rows_ = 0;
    clean_ = 0;
    return image;
}

std::optional<Image> PageBuf::imageOf(std::shared_ptr<PixelBuffer> data) const {
    if (width <= 0 || rows_ <= 0 || bpr <= 0) return std::nullopt;
    std::shared_ptr<const PixelBuffer> pixels;
    std::int64_t workBpc = bpc, workBpp = bpp, workBpr = bpr;

    if (bpc != 16) {
        pixels = std::move(data);
    } else {
        const std::int64_t samples = width * comps;
        if (comps <= 0 || samples > bpr / 2) return std::nullopt; // rows too short for their samples
        const auto narrowed = static_cast<std::size_t>(rows_ * samples);
        if (data.use_count() == 1) {
            // Nobody else reads the rows (not the page, which gave them up, nor an image): they are
            // narrowed where they lie, and the half of the buffer they leave goes back to the system.
            narrowing::rows(data->data(), data->data(), rows_, bpr, samples, bigEndian);
            data->shrink(narrowed);
            pixels = std::move(data);
        } else {
            auto out = std::make_shared<PixelBuffer>(narrowed);
            narrowing::rows(data->data(), out->data(), rows_, bpr, samples, bigEndian);
            pixels = std::move(out);
        }
        workBpc = 8;
        workBpp = comps * 8;
        workBpr = samples;
    }
    const auto byteCount = static_cast<std::size_t>(rows_ * workBpr);

    if (workBpc == 1 && mostlyZeroBits(pixels->data(), byteCount)) {
        auto inverted = std::make_shared<PixelBuffer>(byteCount);
        for (std::size_t i = 0; i < byteCount; ++i)
            inverted->data()[i] = static_cast<std::uint8_t>(~pixels->data()[i]);
        pixels = std::move(inverted);
    }

    PixelLayout layout = PixelLayout::plain;
    if (comps != 1 && workBpp == 32)
        layout = fillerPlace(pixels->data(), static_cast<std::int64_t>(byteCount));

    return Image::make(width, rows_, workBpc, workBpp, workBpr, colorSpaceFor(comps, profile), layout,
                       std::move(pixels));
}

} // namespace mscan
