#include "image/sample_narrowing.h"

#include "image/parallel.h"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mscan::narrowing {

namespace {

// Rows a piece of parallel work takes: large enough to pay for the hand-over, small enough to share.
constexpr std::int64_t rowsPerPiece = 64;

// One row: the high byte of each of `samples` samples at `in`, to `out`. `out` may lie over `in` as
// far as the row's own first half: each block of input is loaded before its output is stored, and
// the output never runs ahead of the input.
void row(const std::uint8_t* in, std::uint8_t* out, std::int64_t samples, bool bigEndian) {
    std::int64_t j = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00ff);
    for (; j + 16 <= samples; j += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * j));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * j + 16));
        if (bigEndian) {
            a = _mm_and_si128(a, low);
            b = _mm_and_si128(b, low);
        } else {
            a = _mm_srli_epi16(a, 8);
            b = _mm_srli_epi16(b, 8);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(a, b));
    }
#endif
    const std::size_t high = bigEndian ? 0 : 1;
    for (; j < samples; ++j)
        out[j] = in[2 * j + high];
}

// Rows [first, first + count) on the calling thread, from the first to the last.
void rowsInOrder(const std::uint8_t* in, std::uint8_t* out, std::int64_t first, std::int64_t count,
                 std::int64_t bpr, std::int64_t samples, bool bigEndian) {
    for (std::int64_t r = first; r < first + count; ++r)
        row(in + r * bpr, out + r * samples, samples, bigEndian);
}

} // namespace

void rows(const std::uint8_t* in, std::uint8_t* out, std::int64_t rowCount, std::int64_t bpr,
          std::int64_t samples, bool bigEndian) {
    // Rows [from, to) narrowed side by side, in pieces.
    const auto span = [&](std::int64_t from, std::int64_t to) {
        const auto pieces = static_cast<std::size_t>((to - from + rowsPerPiece - 1) / rowsPerPiece);
        parallel::forEach(pieces, 0, [&](std::size_t i) {
            const std::int64_t first = from + static_cast<std::int64_t>(i) * rowsPerPiece;
            rowsInOrder(in, out, first, std::min(rowsPerPiece, to - first), bpr, samples, bigEndian);
        });
    };
    if (in != out) {
        span(0, rowCount);
        return;
    }
    // In place, what rows below 2a write ends at 2a × samples, no further than a × bpr, where row a's
    // input begins: once every row below a is narrowed, rows [a, 2a) can be narrowed side by side.
    // So the first piece goes in order, then spans that double.
    std::int64_t done = std::min(rowCount, rowsPerPiece);
    rowsInOrder(in, out, 0, done, bpr, samples, bigEndian);
    while (done < rowCount) {
        const std::int64_t to = std::min(rowCount, 2 * done);
        span(done, to);
        done = to;
    }
}

} // namespace mscan::narrowing
