#include "scanner/device/band_data.h"

#include <algorithm>

namespace mscan {

bool BandData::pageFits() const {
    const std::int64_t width = std::max<std::int64_t>(fullImageWidth, 0);
    const std::int64_t bits = std::max(bitsPerPixel, 0);
    if (bits > 0 && width > maxPageBytes * 8 / bits) return false; // a row alone would pass it
    const std::int64_t rowBytes = std::max({bytesPerRow, (width * bits + 7) / 8, std::int64_t{1}});
    const std::int64_t rows = maxPageBytes / rowBytes; // the most rows a page may hold
    const std::int64_t start = std::max<std::int64_t>(dataStartRow, 0);
    return fullImageHeight <= rows && start <= rows && dataNumRows <= rows - start;
}

} // namespace mscan
