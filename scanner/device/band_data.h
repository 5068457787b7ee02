#pragma once
// A band of whole pixel rows of one page, with the description of the page it belongs to. A page
// of unknown height is announced with fullImageHeight 0; it ends when the next band starts again at
// row 0 or when the scan completes.

#include "scanner/device/device_types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mscan {

// The largest page a device hands over, in bytes of its rows. A device ends a scan whose page would
// pass it, as announced or as its rows come, with DeviceError::Code::tooLarge: what a page takes in
// memory never depends on what a scanner says of it or sends.
inline constexpr std::int64_t maxPageBytes = std::int64_t{2} << 30;
// Well above the largest page a scanner really makes: A3 (297 x 420 mm) at 1200 dpi in 16-bit
// colour, 14032 x 19843 pixels of 6 bytes (1.56 GiB).
static_assert(maxPageBytes > std::int64_t{14032} * 19843 * 6 * 5 / 4);
// The limit as the log and the user read it: "2048 MB".
inline std::string maxPageText() {
    return std::to_string(maxPageBytes >> 20) + " MB";
}
// What a device reports when a page passes the limit.
inline DeviceError pageTooLargeError() {
    return {DeviceError::Code::tooLarge, "Страницата е по-голяма от " + maxPageText()};
}

struct BandData {
    std::int64_t fullImageWidth = 0;  // pixels per row
    std::int64_t fullImageHeight = 0; // rows of the page; 0 when unknown
    std::int64_t bytesPerRow = 0;     // including any padding at the end of a row
    int bitsPerComponent = 8;         // 1, 8 or 16; 16-bit samples in `isBigEndian` order
    int bitsPerPixel = 8;
    int numComponents = 1;
    PixelDataType pixelDataType = PixelDataType::gray;
    bool isBigEndian = false;
    std::optional<std::string> colorSyncProfilePath;

    std::int64_t dataStartRow = 0;
    std::int64_t dataNumRows = 0;
    // dataNumRows × bytesPerRow bytes; absent for a band without data.
    std::optional<std::vector<std::uint8_t>> dataBuffer;
    // Or rows the band does not own, left where they arrived so that they are copied only once,
    // into their page: `dataView` is valid while `dataKeeper` lives, and once the keeper's last
    // copy ends, that memory goes back to the scanner.
    std::span<const std::uint8_t> dataView;
    std::shared_ptr<const void> dataKeeper;

    // The rows, whichever way they are held; none for a band without data.
    std::optional<std::span<const std::uint8_t>> rows() const {
        if (dataBuffer) return std::span<const std::uint8_t>(*dataBuffer);
        if (dataKeeper) return dataView;
        return std::nullopt;
    }

    // True for the bands of a preview scan: they show the user the area, they are no page.
    bool preview = false;

    // Whether the band's page stays within maxPageBytes, as announced and with this band's rows in
    // it. A row counts at least the bytes its pixels need, whatever bytesPerRow says.
    bool pageFits() const;
};

} // namespace mscan
