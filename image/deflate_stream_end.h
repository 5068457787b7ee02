#pragma once
// Where a complete raw deflate stream's final block begins and where the stream ends, to the bit. A
// coder that can only make whole streams gives a piece that joins others in one stream once its
// final block is marked not final and the piece is closed on a byte boundary, as a sync flush does;
// both places lie inside the Huffman-coded data, so the stream is walked block by block (its symbols
// read, nothing written out).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mscan::deflate {

struct StreamEnd {
    std::size_t finalBlockBit = 0; // the final block's first header bit (the one that marks it final)
    std::size_t endBit = 0;        // the first bit after the final block's end code
};

// Nothing when `stream` is not a whole, well-formed deflate stream.
std::optional<StreamEnd> findStreamEnd(std::span<const std::uint8_t> stream);

// What closing a stream as a piece may add: the three header bits of an empty stored block, the byte
// they may begin, and its four bytes of length.
inline constexpr std::size_t closingBytes = 5;

// Makes the whole raw deflate stream of `size` bytes at `stream` a piece that joins others in one
// stream: its final block is marked not final, and an empty stored block closes it on a byte
// boundary. `stream` has room for `closingBytes` more. Returns the piece's size; 0 when the bytes
// are not a whole, well-formed stream.
std::size_t closeAsPiece(std::uint8_t* stream, std::size_t size);

} // namespace mscan::deflate
