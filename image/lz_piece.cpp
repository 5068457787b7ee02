#include "image/lz_piece.h"

#include "image/deflate_stream_end.h"

#include <algorithm>
#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <memory>

namespace mscan::deflate {

namespace {

// libdeflate's level 5: lazy matching. On clean pages it gives the same output as its level 6 at
// nine tenths of the time, and a few percent less than zlib's levels 5 and 6 at half of theirs.
constexpr int thoroughLevel = 5;
constexpr std::size_t levelBufferSize = ISAL_DEF_LVL1_DEFAULT;

// igzip's state for level 1 and the working memory that level needs, kept per thread: each thread
// compresses many pieces of a page, and the state is some hundreds of kilobytes. The working memory
// is not cleared: igzip writes before it reads, and most of it holds tokens that a small piece never
// reaches, so that it stays untouched.
struct FastCoder {
    isal_zstream stream{};
    std::unique_ptr<std::uint8_t[]> levelBuffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(levelBufferSize);
};

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

bool fast(const std::uint8_t* data, std::size_t size, std::size_t dictionarySize, std::uint8_t* out,
          std::size_t room, std::size_t& written) {
    thread_local std::unique_ptr<FastCoder> coder;
    if (!coder) coder = std::make_unique<FastCoder>();
    isal_zstream& s = coder->stream;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = coder->levelBuffer.get();
    s.level_buf_size = static_cast<std::uint32_t>(levelBufferSize);
    s.gzip_flag = IGZIP_DEFLATE;
    s.flush = SYNC_FLUSH; // ends on a byte boundary with an empty stored block
    s.end_of_stream = 0;  // blocks not final: more pieces follow
    if (dictionarySize > 0 && isal_deflate_set_dict(&s, const_cast<std::uint8_t*>(data - dictionarySize),
                                                    static_cast<std::uint32_t>(dictionarySize)) != COMP_OK)
        return false;
    s.next_in = const_cast<std::uint8_t*>(data);
    s.avail_in = static_cast<std::uint32_t>(size);
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(room);
    if (isal_deflate(&s) != COMP_OK || s.avail_in != 0 || s.avail_out == 0) return false;
    written = room - s.avail_out;
    return true;
}

// libdeflate makes whole streams only: the stream is made a piece by marking its final block not
// final and closing it on a byte boundary with an empty stored block, as a sync flush does. It takes
// no dictionary, so a piece matches within itself alone.
bool thorough(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t room,
              std::size_t& written) {
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(thoroughLevel));
    if (!compressor || room < closingBytes) return false;
    const std::size_t n = libdeflate_deflate_compress(compressor.get(), data, size, out, room - closingBytes);
    if (n == 0) return false;
    written = closeAsPiece(out, n);
    return written > 0;
}

} // namespace

std::size_t lzPieceRoom(std::size_t size) {
    // Stored blocks of the whole input plus the coders' headers.
    return size + size / 1000 * 5 + 5 * (size / 16383 + 1) + 1024;
}

bool compressPieceLz(const std::uint8_t* data, std::size_t size, std::size_t dictionarySize, Effort effort,
                     std::uint8_t* out, std::size_t& written) {
    // igzip counts its input and room in 32 bits; a larger piece is left to the caller.
    const std::size_t room = lzPieceRoom(size);
    if (room > UINT32_MAX) return false;
    dictionarySize = std::min(dictionarySize, window);
    return effort == Effort::fast ? fast(data, size, dictionarySize, out, room, written)
                                  : thorough(data, size, out, room, written);
}

} // namespace mscan::deflate
