#pragma once
// The pixel buffer of one page: collects the bands of rows a scanner delivers, in any order, into one
// contiguous buffer, and turns it into an image when the page is complete. Used by one thread at a
// time: filled where the scanner's events arrive, then handed whole to the encoding queue.

#include "image/image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mscan {

class PageBuf {
public:
    PageBuf(std::int64_t width, std::int64_t height, std::int64_t bpr, std::int64_t bpc, std::int64_t bpp,
            std::int64_t comps, int type, bool bigEndian, std::optional<std::string> profile);

    // Copies a band of `rows` rows starting at `startRow` into the page; a page of unannounced height
    // grows to hold it. A band shorter than its rows fills what it holds; a longer one is cut.
    void put(std::span<const std::uint8_t> band, std::int64_t startRow, std::int64_t rows);

    // Takes `rows`, which holds the page's whole announced height of rows, as its buffer in place of
    // bands: a page that is whole already where it lies (a file mapped into memory) is not copied.
    // False, with the page unchanged, when `rows` is missing or short, or a band came already.
    bool adopt(std::shared_ptr<PixelBuffer> rows);

    // The rows received so far as an image, or nothing when there is nothing to show. Called once,
    // after the last band. Shares the buffer where the image needs no change of its bytes.
    std::optional<Image> image() const;
    // The same image, made in the page's own buffer where it can be (16-bit rows narrowed in place,
    // the rest of the buffer let go), so that a large page is never held twice. The page is empty
    // afterwards.
    std::optional<Image> takeImage();

    const std::int64_t width;                 // pixels per row
    const std::int64_t height;                // rows announced; 0 when the scanner did not say
    const std::int64_t bpr;                   // bytes per row of the band data, padding included
    const std::int64_t bpc;                   // bits per component: 1, 8 or 16
    const std::int64_t bpp;                   // bits per pixel
    const std::int64_t comps;                 // components per pixel
    const int type;                           // the scanner's pixel data type, kept with the page
    const bool bigEndian;                     // byte order of 16-bit samples
    const std::optional<std::string> profile; // path of the ICC profile describing the data

    // The page as an image of its announced height over its own buffer, for a reader of the rows
    // received so far while later bands still come: they go on into the same buffer, past those rows,
    // without a copy for this reader. A band over rows already received, or past the announced
    // height, or while an image() of the page still reads it, moves the page to a buffer of its own
    // and leaves this one to the reader, unchanged; the next call reads the new buffer.
    // Nothing when the page has no announced height or its image needs its bytes changed (16-bit
    // samples, 1-bit grey, 32-bit colour).
    std::shared_ptr<const Image> rowsInPlace();

    std::int64_t rows() const { return rows_; } // one past the highest row received
    // The whole buffer, the rows announced but not received included, which read zero.
    std::span<const std::uint8_t> data();
    std::size_t bytes() const { return data_->size(); } // the same buffer's length

private:
    // The image over `data`, which it changes in place when nothing else shares it.
    std::optional<Image> imageOf(std::shared_ptr<PixelBuffer> data) const;

    // Zero from `clean_` to `to`, where bytes before `to` may still be an earlier page's.
    void clearUpTo(std::size_t to);

    std::shared_ptr<PixelBuffer> data_;
    std::shared_ptr<const Image> inPlace_; // rowsInPlace(), which shares data_
    std::int64_t rows_ = 0;
    // The buffer comes from pages before this one, and is not cleared for a page whose bands will
    // cover it: before this byte it holds what the bands wrote and zero; past it, maybe an earlier
    // page's pixels, which are cleared as soon as a band, a gap or a look at the data reaches them.
    std::size_t clean_ = 0;
};

} // namespace mscan
