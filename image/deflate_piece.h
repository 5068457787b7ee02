#pragma once
// A small deflate encoder for the pieces of a PNG stream that are compressed side by side. Each piece
// becomes blocks that are not final and end on a byte boundary, so the pieces of one stream can be
// compressed on different cores and joined in order; `finalBlock` closes the stream. The encoder
// codes literals with Huffman tables fitted to each block and finds only runs of one repeated byte,
// the way zlib's run-length strategy does: on blank paper that beats a match finder's output, which
// spends more on its tables (lz_piece.h has the coders that match).

#include "image/image.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace mscan::deflate {

// Room that always holds the compressed form of `size` bytes.
std::size_t pieceRoom(std::size_t size);
// Writes the compressed form of `size` bytes at `data` to `out`, which has pieceRoom(size) bytes;
// returns how many it wrote.
std::size_t compressPiece(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

// An empty final stored block: ends a stream whose pieces all end on a byte boundary.
inline constexpr std::array<std::uint8_t, 5> finalBlock{0x01, 0x00, 0x00, 0xFF, 0xFF};

// The Adler-32 of two pieces one after the other, from the Adler-32 of each and the second's length.
std::uint32_t adler32Combine(std::uint32_t first, std::uint32_t second, std::size_t secondLength);

} // namespace mscan::deflate
