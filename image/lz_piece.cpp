#include "image/lz_piece.h"

#include <algorithm>
#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <zlib.h>

namespace mscan::deflate {

namespace {

// zlib's level 5: lazy matching with short chains. On clean pages it comes within 2% of level 6 at
// about two thirds of its time.
constexpr int thoroughLevel = 5;
// ...with its hash chains cut from 32 links to 8. On a scanned page the match worth having is
// mostly the row above or a glyph a line up, near the head of the chain; the far candidates the
// longer walk finds save a byte or two of length and pay more in distance codes: the shorter walk
// spends a third less in the match search (a few percent of a clean page's encoding) and its output
// is about 1% smaller. zlib sets a level's values again on every reset, so they are set after each.
constexpr int goodLength = 8;
constexpr int maxLazy = 16;
constexpr int niceLength = 32;
constexpr int maxChain = 8;
constexpr int memoryLevel = 8;
constexpr int rawDeflateWindowBits = -15; // no zlib header: the pieces are parts of one stream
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

struct ZStreamEnd {
    void operator()(z_stream* z) const {
        deflateEnd(z);
        delete z;
    }
};
using ZStream = std::unique_ptr<z_stream, ZStreamEnd>;

ZStream makeZStream() {
    auto z = std::make_unique<z_stream>();
    if (deflateInit2(z.get(), thoroughLevel, Z_DEFLATED, rawDeflateWindowBits, memoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    return ZStream(z.release());
}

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

bool thorough(const std::uint8_t* data, std::size_t size, std::size_t dictionarySize, std::uint8_t* out,
              std::size_t room, std::size_t& written) {
    thread_local ZStream z;
    if (!z) z = makeZStream();
    if (!z || deflateReset(z.get()) != Z_OK ||
        deflateTune(z.get(), goodLength, maxLazy, niceLength, maxChain) != Z_OK)
        return false;
    if (dictionarySize > 0 &&
        deflateSetDictionary(z.get(), data - dictionarySize, static_cast<uInt>(dictionarySize)) != Z_OK)
        return false;
    z->next_in = const_cast<std::uint8_t*>(data);
    z->avail_in = static_cast<uInt>(size);
    z->next_out = out;
    z->avail_out = static_cast<uInt>(room);
    // The sync flush ends the output on a byte boundary with an empty stored block.
    if (::deflate(z.get(), Z_SYNC_FLUSH) != Z_OK || z->avail_in != 0 || z->avail_out == 0) return false;
    written = room - z->avail_out;
    return true;
}

} // namespace

std::size_t lzPieceRoom(std::size_t size) {
    // Stored blocks of the whole input plus the coders' headers.
    return size + size / 1000 * 5 + 5 * (size / 16383 + 1) + 1024;
}

bool compressPieceLz(const std::uint8_t* data, std::size_t size, std::size_t dictionarySize, Effort effort,
                     std::uint8_t* out, std::size_t& written) {
    // Both coders count their input and room in 32 bits; a larger piece is left to the caller.
    const std::size_t room = lzPieceRoom(size);
    if (room > UINT32_MAX) return false;
    dictionarySize = std::min(dictionarySize, window);
    return effort == Effort::fast ? fast(data, size, dictionarySize, out, room, written)
                                  : thorough(data, size, dictionarySize, out, room, written);
}

} // namespace mscan::deflate
