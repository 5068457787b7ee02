#pragma once
// Deflate with real match finding for the pieces of a PNG stream compressed side by side. The fast
// coder may match against the bytes that came before a piece in the stream (its dictionary, up to one
// window), so cutting the stream into pieces costs it little on clean pages, where text repeats from
// row to row; the thorough one finds enough more within the piece to make up for it.
// Like the run coder's, a piece's blocks are not final and end on a byte boundary, so the pieces
// join into one stream in order.

#include "image/image.h"

#include <cstddef>
#include <cstdint>

namespace mscan::deflate {

inline constexpr std::size_t window = 32 * 1024;

// How hard to look for matches. `fast` (igzip, level 1) runs at about the speed of the run coder
// and finds the short repeats of a scan; `thorough` (libdeflate, lazy matching) pays several times
// that for about a tenth less output where a page is mostly text and flat paper.
enum class Effort { fast, thorough };

// Room that always holds the compressed form of `size` bytes.
std::size_t lzPieceRoom(std::size_t size);
// Writes the compressed form of `size` bytes at `data` to `out`, which has lzPieceRoom(size) bytes,
// matching also against the `dictionarySize` bytes just before `data` (only the last `window` of
// them are used, and only by the fast coder), and sets `written`. False when the coder could not be
// set up or the piece is beyond its counts (4 GiB).
bool compressPieceLz(const std::uint8_t* data, std::size_t size, std::size_t dictionarySize, Effort effort,
                     std::uint8_t* out, std::size_t& written);

} // namespace mscan::deflate
