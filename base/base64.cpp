/*
 * Turns bytes into padded base64 text and back. Encoding goes through one of three kernels that
 * write the same text: the AVX2 one does the bulk and passes its remainder to the SSSE3 one, which
 * passes its own to the scalar one, and that one alone writes padding. encodeInto() picks the best
 * kernel for the processor once and keeps it, while encodeWith() takes the caller's choice.
 * Decoding is a table lookup that gives nothing for text with a stray character or misplaced
 * padding.
 */
#include "base/base64.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MSCAN_BASE64_X86 1
#endif

namespace mscan::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The alphabet turned round: a character's byte gives its value 0..63, and any other byte, '='
// included, gives -1, which decode() takes for an error.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto reverse = makeReverse();

// Writes four characters for each group of three bytes, a short last group being padded, and no
// terminating null. The vector kernels can end here because they consume whole groups only, so the
// grouping stays in step.
void encodeScalar(const std::uint8_t* in, std::size_t size, char* o) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // One byte left gives two characters and "==", two give three and "=". The single byte 'M'
    // (0x4D) has the values 19 and 16, hence "TQ==".
    if (std::size_t left = size - i; left > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (left == 2) v |= std::uint32_t(in[i + 1]) << 8;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = left == 2 ? alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

#ifdef MSCAN_BASE64_X86

// The vector kernels take the bytes in groups of three, each group in a 32-bit lane as
// [b, a, c, b] (for bytes a, b, c), split every lane into four 6-bit values with two multiplies,
// and turn each value into its character by adding the offset of its range of the alphabet.

__attribute__((target("ssse3"))) inline __m128i sextets128(__m128i lanes) {
    // A shift right done by multiplying: the high half of a product with 0x0040 is a shift by 10,
    // with 0x0400 a shift by 6. That puts the group's first value in byte 0 of the lane and its
    // third in byte 2.
    __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    // A shift left by 4 and by 8, for the second value in byte 1 and the fourth in byte 3. "Man"
    // comes out as 19, 22, 5, 46, which is "TWFu".
    __m128i low =
        _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    return _mm_or_si128(high, low);
}

// Offsets per range: index 0 for "a".."z", 1..10 for "0".."9", 11 "+", 12 "/", 13 "A".."Z".
__attribute__((target("ssse3"))) inline __m128i characters128(__m128i sextets) {
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    // Saturation sends 0..51 to 0 and 52..63 to 1..12; values under 26 then get 13, which parts
    // the capitals from the small letters. So 5 adds 'A' and becomes 'F', 30 adds 71 and becomes
    // 'e', 61 adds -4 and becomes '9'.
    __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
    __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), sextets);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), sextets);
}

// Each step reads 16 bytes and uses 12 of them, so it stops while 16 are left to read.
__attribute__((target("ssse3"))) void encodeSsse3(const std::uint8_t* in, std::size_t size, char* out) {
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 12, out += 16) {
        __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), characters128(sextets128(lanes)));
    }
    // For 16 bytes the loop runs once and takes 12; the other 4 come here and end in "==". Input
    // under 16 bytes comes here whole.
    encodeScalar(in + i, size - i, out);
}

__attribute__((target("avx2"))) inline __m256i sextets256(__m256i lanes) {
    __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x0fc0fc00)),
                                      _mm256_set1_epi32(0x04000040));
    __m256i low = _mm256_mullo_epi16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x003f03f0)),
                                     _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(high, low);
}

__attribute__((target("avx2"))) inline __m256i characters256(__m256i sextets) {
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), sextets);
}

// Each step takes 24 bytes as two halves of 12, read 16 at a time from offsets 0 and 12, so it
// stops while 28 are left to read; the rest goes the SSSE3 way.
__attribute__((target("avx2"))) void encodeAvx2(const std::uint8_t* in, std::size_t size, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                            3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    std::size_t i = 0;
    for (; i + 28 <= size; i += 24, out += 32) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        // This shuffle cannot move bytes between the 128-bit halves, so each half is loaded with
        // its own 12 bytes and the indices repeat.
        __m256i lanes = _mm256_shuffle_epi8(both, spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), characters256(sextets256(lanes)));
    }
    encodeSsse3(in + i, size - i, out);
}

#endif

using KernelFunction = void (*)(const std::uint8_t*, std::size_t, char*);

KernelFunction fastest() {
#ifdef MSCAN_BASE64_X86
    if (available(Kernel::avx2)) return encodeAvx2;
    if (available(Kernel::ssse3)) return encodeSsse3;
#endif
    return encodeScalar;
}

} // namespace

bool available(Kernel kernel) {
#ifdef MSCAN_BASE64_X86
    // The processor's features may be asked for before libgcc's own constructor has read them.
    __builtin_cpu_init();
#endif
    switch (kernel) {
    case Kernel::scalar:
        return true;
#ifdef MSCAN_BASE64_X86
    case Kernel::ssse3:
        return __builtin_cpu_supports("ssse3");
    case Kernel::avx2:
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

// Does not check the processor: a vector kernel may be asked for only after available() has said
// yes, or its instructions may be illegal there.
void encodeWith(Kernel kernel, const void* data, std::size_t size, char* out) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    switch (kernel) {
#ifdef MSCAN_BASE64_X86
    case Kernel::avx2:
        return encodeAvx2(in, size, out);
    case Kernel::ssse3:
        return encodeSsse3(in, size, out);
#endif
    default:
        return encodeScalar(in, size, out);
    }
}

void encodeInto(const void* data, std::size_t size, char* out) {
    // Chosen on the first call; a local static is initialised once even when several threads
    // arrive together.
    static const KernelFunction kernel = fastest();
    kernel(static_cast<const std::uint8_t*>(data), size, out);
}

std::string encode(const void* data, std::size_t size) {
    std::string out(encodedSize(size), '\0');
    encodeInto(data, size, out.data());
    return out;
}

// Strict: the length must be a multiple of four, and white space is refused like any other foreign
// character. Empty text is valid and gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool lastGroup = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            std::int8_t d;
            if (c == '=') {
                // Padding only in the last one or two places of the last group.
                if (!lastGroup || j < 4 - padding) return std::nullopt;
                d = 0;
            } else {
                d = reverse[static_cast<unsigned char>(c)];
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Padding counted as zero bits above, so the bytes it stands for are left out here: "TWE="
        // gives 0x4D6100, of which 0x4D and 0x61 are kept.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (!lastGroup || padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (!lastGroup || padding < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

} // namespace mscan::base64
