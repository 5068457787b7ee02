#pragma once
// A complete raw deflate stream made a piece of a longer one. A coder that can only make whole streams
// gives a piece that joins others in one stream once its final block is marked not final and the
// piece is closed on a byte boundary, as a sync flush does. Where the final block begins and where
// it ends lie inside the Huffman-coded data, to the bit, so the stream is walked block by block (its
// symbols read, nothing written out).

#include <cstddef>
#include <cstdint>

namespace mscan::deflate {

// What closing a stream as a piece may add: the three header bits of an empty stored block, the byte
// they may begin, and its four bytes of length.
inline constexpr std::size_t closingBytes = 5;

// Makes the whole raw deflate stream of `size` bytes at `stream` a piece that joins others in one
// stream: its final block is marked not final, and an empty stored block closes it on a byte
// boundary. `stream` has room for `closingBytes` more. Returns the piece's size; 0 when the bytes
// are not a whole, well-formed stream.
std::size_t closeAsPiece(std::uint8_t* stream, std::size_t size);

} // namespace mscan::deflate
