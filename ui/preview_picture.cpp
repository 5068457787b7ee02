#include "ui/preview_picture.h"

#include <algorithm>
#include <cstdint>

namespace mscan {

namespace {

// The eight most significant bits of sample `index` of a row.
int sample(const std::uint8_t* row, std::int64_t index, int bits, bool bigEndian) {
    switch (bits) {
    case 1:
        // One bit a sample, set for black, as scanners send line art.
        return (row[index / 8] >> (7 - index % 8) & 1) ? 0 : 255;
    case 16:
        return bigEndian ? row[index * 2] : row[index * 2 + 1];
    default:
        return row[index];
    }
}

} // namespace

void PreviewPicture::add(const BandData& band) {
    const auto rows = band.rows();
    if (!rows || band.fullImageWidth <= 0 || band.dataNumRows <= 0) return;
    const int bits = band.bitsPerComponent;
    const int components = band.numComponents;
    if ((bits != 1 && bits != 8 && bits != 16) || components < 1 || band.bitsPerPixel < bits * components)
        return;
    const std::int64_t width = band.fullImageWidth;
    if (width > maxSide || (width * band.bitsPerPixel + 7) / 8 > band.bytesPerRow) return;
    if (static_cast<std::int64_t>(rows->size()) < band.dataNumRows * band.bytesPerRow) return;

    const std::int64_t lastRow = band.dataStartRow + band.dataNumRows;
    const std::int64_t height = band.fullImageHeight > 0 ? band.fullImageHeight : lastRow;
    if (band.dataStartRow < 0 || height > maxSide || lastRow > height) return;
    const bool colour = components >= 3;
    const QImage::Format format = colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8;
    if (image_.isNull() || image_.width() != width || image_.format() != format) {
        image_ = QImage(static_cast<int>(width), static_cast<int>(height), format);
        image_.fill(Qt::white);
    } else if (image_.height() < height) {
        // A page of unknown height grows by whole bands; what came before stays.
        QImage taller(static_cast<int>(width), static_cast<int>(height), format);
        taller.fill(Qt::white);
        for (int y = 0; y < image_.height(); ++y)
            std::copy_n(image_.constScanLine(y), image_.bytesPerLine(), taller.scanLine(y));
        image_ = std::move(taller);
    }

    // Samples of a pixel are counted in whole samples; its bits may hold a filler after them.
    const int samplesPerPixel = band.bitsPerPixel / bits;
    for (std::int64_t r = 0; r < band.dataNumRows; ++r) {
        const std::uint8_t* row = rows->data() + r * band.bytesPerRow;
        std::uint8_t* out = image_.scanLine(static_cast<int>(band.dataStartRow + r));
        for (std::int64_t x = 0; x < width; ++x) {
            const std::int64_t first = x * samplesPerPixel;
            if (colour) {
                for (int c = 0; c < 3; ++c)
                    out[x * 3 + c] =
                        static_cast<std::uint8_t>(sample(row, first + c, bits, band.isBigEndian));
            } else {
                out[x] = static_cast<std::uint8_t>(sample(row, first, bits, band.isBigEndian));
            }
        }
    }
}

} // namespace mscan
