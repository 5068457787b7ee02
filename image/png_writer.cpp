#include "image/png_writer.h"

#include "image/deflate_piece.h"
#include "image/lz_piece.h"
#include "image/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace mscan::png {

namespace {

constexpr std::int64_t stripBytes = 256 * 1024;
constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t zlibHeader[2] = {0x78, 0x5E}; // deflate, 32 KB window, level between fast and default
constexpr std::string_view iccProfileName = "ICC Profile";
// What a strip under way holds, about: the filtered strip with its window, its compressed form and
// the coders' state; one that finishes early is kept as well until its turn.
constexpr std::size_t stripWorkingBytes = 1 << 20;
// The strips under way at once hold at most this share of the page's raw size between them.
constexpr std::size_t workingShareOfPage = 4;
// Another coder is tried on a strip when the fast match finder brought it below this fraction of its
// size (text and blank paper; photos and noise stay above): the run coder where that result is
// almost nothing already (blank paper), the thorough match finder elsewhere.
constexpr std::size_t retryBelow = 10;
constexpr std::size_t thoroughAbove = 2048;
// Clean paper filters to zero bytes almost everywhere (a row the same as the one above). A strip
// whose zero bytes make up from `thoroughFromZeros` to `blankFromZeros` of a sample came out of the
// fast match finder below `retryBelow` on every page measured, and so ended with the thorough one: it
// goes there at once, sparing the fast look (on the clean reference page the file also comes out a
// little smaller, as strips the fast look kept just above `retryBelow` go thorough too). Blank paper, above
// that, keeps the fast look, which is cheap there and picks the run coder. The sample is one block in
// `sampleStride`; noise and photos have few zero bytes.
constexpr double thoroughFromZeros = 0.85;
constexpr double blankFromZeros = 0.98;
constexpr std::size_t sampleBlock = 4096;
constexpr std::size_t sampleStride = 8;

enum Filter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

void putBigEndian32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// The CRC of a chunk of `type` over `data`.
std::uint32_t chunkCrc(const char (&type)[5], std::span<const std::uint8_t> data) {
    const std::uint32_t sum = libdeflate_crc32(0, type, 4);
    return data.empty() ? sum : libdeflate_crc32(sum, data.data(), data.size()); // no data: it would restart
}

// Writes one chunk: its head, the data where it lies, and its CRC.
bool writeChunk(ByteSink& sink, const char (&type)[5], std::span<const std::uint8_t> data,
                std::uint32_t crc) {
    std::uint8_t head[8], tail[4];
    putBigEndian32(head, static_cast<std::uint32_t>(data.size()));
    std::memcpy(head + 4, type, 4);
    putBigEndian32(tail, crc);
    return sink.write(head) && sink.write(data) && sink.write(tail);
}

bool writeChunk(ByteSink& sink, const char (&type)[5], std::span<const std::uint8_t> data) {
    return writeChunk(sink, type, data, chunkCrc(type, data));
}

// The bytes of a stored row: grey as it is, colour as 8-bit RGB.
std::int64_t rowBytes(std::int64_t width, bool gray, std::int64_t bitsPerComponent) {
    return gray ? (width * bitsPerComponent + 7) / 8 : width * 3;
}

// The bytes of a row as PNG stores them: grey as it is, colour as 8-bit RGB without the filler.
class RowSource {
public:
    explicit RowSource(const Image& image) : image_(image) {
        const bool filler = image.bitsPerPixel() == 32;
        bytes_ = static_cast<std::size_t>(rowBytes(image.width(), image.isGray(), image.bitsPerComponent()));
        skip_ = !filler ? -1 : image.layout() == PixelLayout::skipFirst ? 0 : 3;
    }
    std::size_t bytes() const { return bytes_; }
    std::size_t pixelBytes() const {
        return image_.isGray()
                   ? std::max<std::size_t>(1, static_cast<std::size_t>(image_.bitsPerComponent() / 8))
                   : 3;
    }

    // The row's bytes, in `scratch` where they have to be rearranged.
    const std::uint8_t* row(std::int64_t r, std::uint8_t* scratch) const {
        const std::uint8_t* src = image_.row(r);
        if (skip_ < 0) return src;
        const std::uint8_t* p = src + (skip_ == 0 ? 1 : 0);
        for (std::int64_t x = 0; x < image_.width(); ++x, p += 4, scratch += 3) {
            scratch[0] = p[0];
            scratch[1] = p[1];
            scratch[2] = p[2];
        }
        return scratch - 3 * image_.width();
    }

private:
    const Image& image_;
    std::size_t bytes_ = 0;
    int skip_ = -1;
};

// The loops over a row's bytes are built for AVX2 as well as the baseline, picked when loaded: they
// take twice the bytes a step there.
#define MSCAN_ROW_LOOP [[gnu::target_clones("avx2", "default")]]

// The sum of a filtered row's bytes read as signed values: the smaller, the better it compresses.
// Each byte counts min(v, 256 - v), its distance from zero; on x86-64 sixteen bytes at a time, as the
// smaller of v and -v summed by psadbw (SSE2, which every x86-64 processor has).
std::uint32_t score(const std::uint8_t* row, std::size_t n) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    }
    sum = static_cast<std::uint32_t>(_mm_cvtsi128_si64(sums) +
                                     _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < n; ++i) {
        const std::uint8_t v = row[i];
        sum += v < 128 ? v : 256u - v;
    }
    return sum;
}

// Paeth's predictor without branches, in 16-bit lanes, so that the loop over a row vectorises: the
// pixels it reads are unfiltered, so no byte of a row waits for the one before it.
inline std::uint8_t paethPredictor(std::int16_t a, std::int16_t b, std::int16_t c) {
    const auto pa = static_cast<std::int16_t>(std::abs(b - c));
    const auto pb = static_cast<std::int16_t>(std::abs(a - c));
    const auto pc = static_cast<std::int16_t>(std::abs(a + b - 2 * c));
    const std::int16_t bc = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Writes the filtered bytes of one row under filter `f` to `out`: `cur` against `prev` (the row
// above, zeros for the first row), `bpp` bytes per pixel.
template <Filter f>
MSCAN_ROW_LOOP void applyFilter(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                                std::size_t bpp, std::uint8_t* out) {
    const std::size_t head = std::min(bpp, n);
    for (std::size_t i = 0; i < head; ++i) { // no pixel on the left
        if constexpr (f == none || f == sub)
            out[i] = cur[i];
        else if constexpr (f == up || f == paeth)
            out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        else
            out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    }
    for (std::size_t i = head; i < n; ++i) {
        if constexpr (f == none)
            out[i] = cur[i];
        else if constexpr (f == sub)
            out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
        else if constexpr (f == up)
            out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        else if constexpr (f == average)
            out[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
        else
            out[i] = static_cast<std::uint8_t>(cur[i] - paethPredictor(cur[i - bpp], prev[i], prev[i - bpp]));
    }
}

// Picks, for one row, the filter whose output read as signed bytes sums smallest (libpng's heuristic
// for its default adaptive filtering) and writes the filter byte and the filtered row to `out`.
// `trial` has room for one row.
void filterAdaptive(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                    std::uint8_t* trial, std::uint8_t* out) {
    using Apply = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
    static constexpr Apply filters[5] = {applyFilter<none>, applyFilter<sub>, applyFilter<up>,
                                         applyFilter<average>, applyFilter<paeth>};
    // The best row so far stays in `out`; each other filter is tried in `trial`, and the two swap
    // when it does better, so the winner ends up in `out` with one copy at most.
    std::uint8_t* best = out + 1;
    filters[0](cur, prev, n, bpp, best);
    std::uint32_t bestSum = score(best, n);
    int bestFilter = 0;
    // A row that some filter brings to all zeros cannot be beaten (a tie keeps the earlier filter):
    // on clean pages that is most rows, the same as the row above, and saves the costlier filters.
    for (int f = 1; f < 5 && bestSum > 0; ++f) {
        filters[f](cur, prev, n, bpp, trial);
        const std::uint32_t sum = score(trial, n);
        if (sum < bestSum) {
            bestSum = sum;
            bestFilter = f;
            std::swap(best, trial);
        }
    }
    if (best != out + 1) std::memcpy(out + 1, best, n);
    out[0] = static_cast<std::uint8_t>(bestFilter);
}

struct Strip {
    Bytes kept;            // the compressed bytes, once they have to outlive the room they were made in
    std::uint32_t crc = 0; // of its IDAT chunk, made where the strip is, not while others wait to write
    std::uint32_t adler = 1;
    std::size_t length = 0; // filtered bytes, for combining the Adler-32 sums
};

// Rows filtered before a strip's own, so that it can match against the window of filtered bytes
// before it without waiting for the strip above: filtering a row needs only it and the row above.
std::int64_t dictionaryRows(std::int64_t first, std::size_t rowBytes) {
    return std::min<std::int64_t>(first,
                                  static_cast<std::int64_t>((deflate::window + rowBytes - 1) / rowBytes));
}

// The share of zero bytes in a sample of `size` bytes at `data`.
double zeroShare(const std::uint8_t* data, std::size_t size) {
    std::size_t zeros = 0, sampled = 0;
    for (std::size_t at = 0; at < size; at += sampleBlock * sampleStride) {
        const std::size_t n = std::min(sampleBlock, size - at);
        zeros += static_cast<std::size_t>(std::count(data + at, data + at + n, std::uint8_t{0}));
        sampled += n;
    }
    return sampled == 0 ? 0.0 : static_cast<double>(zeros) / static_cast<double>(sampled);
}

// Room a thread keeps for compressed strips, made without being cleared: a coder is given room for
// its worst case, and on a clean page writes a few kilobytes of it, so the rest is never touched.
class Room {
public:
    std::uint8_t* get(std::size_t size) {
        if (size > size_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            size_ = size;
        }
        return data_.get();
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// The strip's filtered bytes in the smallest form of those tried, in room the thread keeps until its
// next strip. The fast match finder goes first: on a noisy scan it is quicker than the run coder and
// no larger, and a strip that stays large under it (noise, photos) is left so. Blank paper comes out
// of it tiny but still larger than out of the run coder, which is cheap there; on text the thorough
// match finder pays for its time, finding about a tenth more, and a strip that its zero bytes show to
// be clean paper goes to it without the fast look.
std::span<const std::uint8_t> compressStrip(const std::uint8_t* data, std::size_t size,
                                            std::size_t dictionarySize) {
    thread_local Room first, second;
    const std::size_t room = std::max(deflate::pieceRoom(size), deflate::lzPieceRoom(size));
    std::uint8_t* out = first.get(room);
    std::size_t written = 0;
    const double zeros = zeroShare(data, size);
    if (zeros >= thoroughFromZeros && zeros < blankFromZeros &&
        deflate::compressPieceLz(data, size, dictionarySize, deflate::Effort::thorough, out, written))
        return {out, written};
    if (!deflate::compressPieceLz(data, size, dictionarySize, deflate::Effort::fast, out, written))
        return {out, deflate::compressPiece(data, size, out)};
    const std::size_t fastSize = written;
    if (fastSize > size / retryBelow) return {out, fastSize};
    std::uint8_t* other = second.get(room);
    std::size_t otherSize = 0;
    if (fastSize < thoroughAbove)
        otherSize = deflate::compressPiece(data, size, other);
    else if (!deflate::compressPieceLz(data, size, dictionarySize, deflate::Effort::thorough, other,
                                       otherSize))
        return {out, fastSize};
    if (otherSize < fastSize) return {other, otherSize};
    return {out, fastSize};
}

// Filters and compresses rows [first, last) and sets the strip's checksums; the compressed bytes are
// in room the thread keeps, until its next strip.
std::span<const std::uint8_t> encodeStrip(const Image& image, const RowSource& source, std::int64_t first,
                                          std::int64_t last, Strip& strip) {
    const std::size_t n = source.bytes();
    const std::size_t bpp = source.pixelBytes();
    const bool filtered = image.bitsPerComponent() >= 8; // libpng filters no row of fewer than 8 bits
    const std::int64_t before = dictionaryRows(first, n + 1);
    // Working buffers live as long as the thread, which does many strips of the page.
    thread_local std::vector<std::uint8_t> scratch, zeros, raw, trial;
    scratch.resize(2 * n);
    trial.resize(n);
    zeros.assign(n, 0);
    raw.resize(static_cast<std::size_t>(last - first + before) * (n + 1));
    const std::int64_t from = first - before;
    const std::uint8_t* prev = from > 0 && filtered ? source.row(from - 1, scratch.data() + n) : zeros.data();
    std::uint8_t* out = raw.data();
    for (std::int64_t r = from; r < last; ++r, out += n + 1) {
        std::uint8_t* slot = scratch.data() + ((r - from) % 2 == 0 ? 0 : n);
        const std::uint8_t* cur = source.row(r, slot);
        if (filtered) {
            filterAdaptive(cur, prev, n, bpp, trial.data(), out);
        } else {
            out[0] = none;
            std::memcpy(out + 1, cur, n);
        }
        prev = cur;
    }
    const std::size_t dictionarySize = static_cast<std::size_t>(before) * (n + 1);
    const std::uint8_t* own = raw.data() + dictionarySize;
    strip.length = raw.size() - dictionarySize;
    strip.adler = libdeflate_adler32(1, own, strip.length);
    strip.kept.clear(); // a strip encoded ahead from rows the page did not keep is encoded again
    const auto packed = compressStrip(own, strip.length, dictionarySize);
    strip.crc = chunkCrc("IDAT", packed);
    return packed;
}

std::optional<Bytes> iccChunkData(const std::string& profile) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(9), libdeflate_free_compressor);
    if (!compressor) return std::nullopt;
    Bytes data(iccProfileName.begin(), iccProfileName.end());
    data.push_back(0); // end of the name
    data.push_back(0); // compression method: zlib
    const std::size_t at = data.size();
    data.resize(at + libdeflate_zlib_compress_bound(compressor.get(), profile.size()));
    const std::size_t size = libdeflate_zlib_compress(compressor.get(), profile.data(), profile.size(),
                                                      data.data() + at, data.size() - at);
    if (size == 0) return std::nullopt;
    data.resize(at + size);
    return data;
}

std::int64_t stripRowsOf(const Tuning& tuning, std::int64_t rowBytes) {
    if (tuning.stripRows > 0) return tuning.stripRows;
    return std::max<std::int64_t>(1, stripBytes / (rowBytes + 1));
}

// Threads for the strips of a page of `raw` bytes when `asked` is 0: one per core, but no more than keep
// their working memory within a share of the page, and at least two. Many cores on a small page would
// otherwise hold more for the encoding than the page itself; a page that small is done soon anyway.
unsigned stripThreads(std::size_t raw, unsigned asked) {
    if (asked > 0) return asked;
    const std::size_t within = raw / workingShareOfPage / stripWorkingBytes;
    return static_cast<unsigned>(std::clamp<std::size_t>(within, 2, parallel::defaultThreads()));
}

// The file of `image` from `strips` of `stripRows` rows, into `sink`: those `finished` marks are
// encoded already, the others are encoded now on up to `threads` threads (0: see stripThreads).
bool encodeStrips(const Image& image, std::int64_t stripRows, unsigned threads, std::vector<Strip>& strips,
                  std::vector<char>& finished, ByteSink& sink) {
    threads = stripThreads(
        static_cast<std::size_t>(image.height()) * static_cast<std::size_t>(image.bytesPerRow()), threads);
    const RowSource source(image);
    const std::int64_t height = image.height();
    const std::size_t stripCount = strips.size();

    std::optional<Bytes> icc;
    if (image.colorSpace().model == ColorModel::icc) {
        icc = iccChunkData(image.colorSpace().icc);
        if (!icc) return false;
    }
    BytesSink headSink; // gathered, for its size
    std::uint8_t header[13] = {};
    putBigEndian32(header, static_cast<std::uint32_t>(image.width()));
    putBigEndian32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = static_cast<std::uint8_t>(image.isGray() ? image.bitsPerComponent() : 8);
    header[9] = image.isGray() ? 0 : 2; // colour type: grey or RGB
    headSink.write(signature);
    writeChunk(headSink, "IHDR", header);
    if (icc) writeChunk(headSink, "iCCP", *icc);
    writeChunk(headSink, "IDAT", zlibHeader);
    const Bytes head = headSink.take();
    if (!sink.write(head)) return false;

    // Strips finish in any order. One whose strips before it are all written is written at once,
    // from the room it was compressed in; one that finishes early is kept until they are. So the
    // compressed page is held about once, or not at all where the sink passes it on.
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < stripCount; ++i)
        if (!finished[i]) left.push_back(i);
    std::mutex appending;
    std::size_t appended = 0, written = head.size(), expected = 0;
    std::uint32_t adler = 1;
    std::atomic<bool> failed{false};
    auto write = [&](std::size_t i, std::span<const std::uint8_t> data) {
        // The file is expected to grow by what the strips so far promise for the rest, not to
        // the raw page's size: a clean page comes out at a few percent of it, and doubling would
        // hold the file twice while it moves.
        const std::size_t soFar = written + data.size() + 12;
        if (soFar > expected) {
            expected = soFar + soFar / (i + 1) * (stripCount - i) * 9 / 8 + 64;
            sink.expect(expected);
        }
        if (!writeChunk(sink, "IDAT", data, strips[i].crc)) return false;
        written = soFar;
        adler = deflate::adler32Combine(adler, strips[i].adler, strips[i].length);
        Bytes().swap(strips[i].kept);
        ++appended;
        return true;
    };
    auto writeKept = [&] {
        while (appended < stripCount && finished[appended])
            if (!write(appended, strips[appended].kept)) return false;
        return true;
    };
    if (!writeKept()) return false;
    const bool done = parallel::forEach(left.size(), threads, [&](std::size_t k) {
        if (failed) return;
        const std::size_t i = left[k];
        const auto first = static_cast<std::int64_t>(i) * stripRows;
        const auto packed = encodeStrip(image, source, first, std::min(height, first + stripRows), strips[i]);
        std::unique_lock lock(appending);
        if (failed) return; // strips under way when a write failed end unwritten
        if (i != appended) {
            // Kept, copied outside the lock: no one writes it before it is marked finished.
            lock.unlock();
            strips[i].kept.assign(packed.begin(), packed.end());
            lock.lock();
            if (failed) return;
            finished[i] = 1;
            if (!writeKept()) failed = true;
            return;
        }
        finished[i] = 1;
        if (!write(i, packed) || !writeKept()) failed = true;
    });
    if (!done || failed || appended != stripCount) return false;

    std::uint8_t tail[deflate::finalBlock.size() + 4];
    std::memcpy(tail, deflate::finalBlock.data(), deflate::finalBlock.size());
    putBigEndian32(tail + deflate::finalBlock.size(), adler);
    return writeChunk(sink, "IDAT", tail) && writeChunk(sink, "IEND", {});
}

std::size_t stripsFor(std::int64_t height, std::int64_t stripRows) {
    return static_cast<std::size_t>((height + stripRows - 1) / stripRows);
}

} // namespace

bool encode(const Image& image, ByteSink& sink, const Tuning& tuning) {
    const std::int64_t stripRows =
        stripRowsOf(tuning, rowBytes(image.width(), image.isGray(), image.bitsPerComponent()));
    const std::size_t count = stripsFor(image.height(), stripRows);
    std::vector<Strip> strips(count);
    std::vector<char> finished(count, 0);
    return encodeStrips(image, stripRows, tuning.threads, strips, finished, sink);
}

std::optional<Bytes> encode(const Image& image, const Tuning& tuning) {
    return inMemory([&](ByteSink& sink) { return encode(image, sink, tuning); });
}

namespace {

class PngStrips final : public StripsAhead {
public:
    PngStrips(std::int64_t width, bool gray, unsigned threads, unsigned aheadThreads, std::int64_t stripRows,
              std::size_t count)
        : StripsAhead(width, gray, stripRows, count, aheadThreads), threads_(threads), strips_(count) {}

private:
    bool encodeStrip(const Image& rows, std::size_t strip) override {
        const auto first = static_cast<std::int64_t>(strip) * stripRows();
        const auto packed =
            png::encodeStrip(rows, RowSource(rows), first, first + stripRows(), strips_[strip]);
        strips_[strip].kept.assign(packed.begin(), packed.end());
        return true;
    }

    bool join(const Image& image, std::size_t count, std::vector<char>& done, ByteSink& sink) override {
        strips_.resize(count);
        return encodeStrips(image, stripRows(), threads_, strips_, done, sink);
    }

    bool whole(const Image& image, ByteSink& sink) override {
        return png::encode(image, sink, {0, threads_});
    }

    const unsigned threads_; // as asked: 0 is one per core
    std::vector<Strip> strips_;
};

} // namespace

std::unique_ptr<StripsAhead> stripsAhead(std::int64_t width, std::int64_t height, bool gray,
                                         const Tuning& tuning) {
    const unsigned threads = parallel::threadsFor(tuning.threads);
    if (threads == 1 || width <= 0 || height <= 0) return nullptr;
    const std::int64_t stripRows = stripRowsOf(tuning, rowBytes(width, gray, 8));
    const std::size_t count = stripsFor(height, stripRows);
    if (count < 2) return nullptr; // the last row would complete the only strip: nothing to do ahead
    const auto raw = static_cast<std::size_t>(height) * static_cast<std::size_t>(rowBytes(width, gray, 8));
    return std::make_unique<PngStrips>(width, gray, tuning.threads, stripThreads(raw, tuning.threads),
                                       stripRows, count);
}

} // namespace mscan::png
