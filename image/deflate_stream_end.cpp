#include "image/deflate_stream_end.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

namespace mscan::deflate {

namespace {

constexpr int maxCodeBits = 15;
constexpr int tableBits = 10; // codes up to this long are found with one look-up
constexpr int literalLengthSymbols = 288, distanceSymbols = 32, codeLengthSymbols = 19;
constexpr int endOfBlock = 256;
constexpr int lastLengthSymbol = 285, lastDistanceSymbol = 29;

constexpr std::array<std::uint8_t, 29> lengthExtraBits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> distanceExtraBits{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the lengths of its code-length code.
constexpr std::array<std::uint8_t, codeLengthSymbols> codeLengthOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// The stream's bits, least significant first, read ahead into a 64-bit word; bits past the end read
// as zero, and taking them is caught by overrun().
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

    // The next `n` bits (at most 32), not taken.
    std::uint32_t peek(int n) {
        if (count_ < n) refill();
        return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    }
    std::uint32_t take(int n) {
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    void skip(std::size_t n) {
        if (n <= static_cast<std::size_t>(count_)) {
            drop(static_cast<int>(n));
            return;
        }
        n -= static_cast<std::size_t>(count_); // past what is read ahead: whole bytes, then bits
        bits_ = 0;
        count_ = 0;
        loaded_ += n / 8;
        take(static_cast<int>(n % 8));
    }
    void toByte() { drop(count_ % 8); }

    std::size_t at() const { return loaded_ * 8 - static_cast<std::size_t>(count_); }
    bool overrun() const { return at() > data_.size() * 8; }

private:
    // At least 56 bits ready. Eight bytes are loaded at once where there are eight; the bits of
    // them past the count are loaded again next time, and read the same.
    void refill() {
        if (std::endian::native == std::endian::little && loaded_ + 8 <= data_.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, data_.data() + loaded_, 8);
            bits_ |= word << count_;
            loaded_ += static_cast<std::size_t>(63 - count_) / 8;
            count_ |= 56;
            return;
        }
        for (; count_ <= 56; count_ += 8, ++loaded_)
            if (loaded_ < data_.size()) bits_ |= std::uint64_t{data_[loaded_]} << count_;
    }
    void drop(int n) {
        bits_ >>= n;
        count_ -= n;
    }

    std::span<const std::uint8_t> data_;
    std::uint64_t bits_ = 0;
    int count_ = 0;          // bits of bits_ not taken
    std::size_t loaded_ = 0; // bytes read into bits_, those past the end included
};

// A canonical Huffman code read from the stream: one table look-up for codes up to `tableBits`
// long, and the longer ones bit by bit from the count of codes of each length.
class Huffman {
public:
    // False when the lengths over-subscribe the code. An incomplete code is taken: its missing codes
    // fail to decode.
    bool build(const std::uint8_t* lengths, int count) {
        counts_.fill(0);
        for (int s = 0; s < count; ++s)
            ++counts_[lengths[s]];
        counts_[0] = 0;
        int left = 1;
        for (int len = 1; len <= maxCodeBits; ++len) {
            left = 2 * left - counts_[len];
            if (left < 0) return false;
        }
        std::array<std::uint16_t, maxCodeBits + 2> offsets{};
        for (int len = 1; len <= maxCodeBits; ++len)
            offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + counts_[len]);
        for (int s = 0; s < count; ++s)
            if (lengths[s] != 0) symbols_[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);

        table_.fill(0);
        unsigned code = 0;
        int index = 0;
        for (int len = 1; len <= tableBits; ++len) {
            for (int i = 0; i < counts_[len]; ++i, ++code, ++index) {
                // The stream holds a code's first bit first: the table is indexed by it reversed.
                unsigned reversed = 0;
                for (int b = 0; b < len; ++b)
                    reversed |= ((code >> b) & 1u) << (len - 1 - b);
                const auto entry = static_cast<std::uint16_t>(symbols_[index] << 4 | len);
                for (unsigned fill = reversed; fill < table_.size(); fill += 1u << len)
                    table_[fill] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, its bits taken; -1 when the bits are no code.
    int decode(BitReader& in) const {
        const std::uint16_t entry = table_[in.peek(tableBits)];
        if (entry != 0) {
            in.skip(entry & 15u);
            return entry >> 4;
        }
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= maxCodeBits; ++len) {
            code |= static_cast<int>(in.take(1));
            const int count = counts_[len];
            if (code - first < count) return symbols_[index + code - first];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<std::uint16_t, 1 << tableBits> table_{}; // symbol << 4 | length; 0: a longer code
    std::array<std::uint16_t, maxCodeBits + 1> counts_{};
    std::array<std::uint16_t, literalLengthSymbols> symbols_{}; // by code length, then by value
};

struct Codes {
    Huffman literalLength, distance;
};

const Codes& fixedCodes() {
    static const Codes codes = [] {
        Codes c;
        std::array<std::uint8_t, literalLengthSymbols> lengths{};
        for (int s = 0; s < literalLengthSymbols; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        c.literalLength.build(lengths.data(), literalLengthSymbols);
        lengths.fill(5);
        c.distance.build(lengths.data(), distanceSymbols);
        return c;
    }();
    return codes;
}

bool readDynamicCodes(BitReader& in, Codes& codes) {
    const int literalLengths = static_cast<int>(in.take(5)) + 257;
    const int distances = static_cast<int>(in.take(5)) + 1;
    const int codeLengths = static_cast<int>(in.take(4)) + 4;
    if (literalLengths > 286 || distances > 30) return false;
    std::array<std::uint8_t, codeLengthSymbols> codeLengthLengths{};
    for (int i = 0; i < codeLengths; ++i)
        codeLengthLengths[codeLengthOrder[i]] = static_cast<std::uint8_t>(in.take(3));
    Huffman codeLength;
    if (!codeLength.build(codeLengthLengths.data(), codeLengthSymbols)) return false;

    std::array<std::uint8_t, literalLengthSymbols + distanceSymbols> lengths{};
    const int total = literalLengths + distances;
    for (int i = 0; i < total;) {
        const int symbol = codeLength.decode(in);
        if (symbol < 0 || in.overrun()) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        int repeat = 0;
        if (symbol == 16) {
            if (i == 0) return false; // nothing to repeat
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(in.take(2));
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(in.take(3));
        } else {
            repeat = 11 + static_cast<int>(in.take(7));
        }
        if (i + repeat > total) return false;
        for (; repeat > 0; --repeat)
            lengths[i++] = value;
    }
    if (lengths[endOfBlock] == 0) return false; // a block that could never end
    return codes.literalLength.build(lengths.data(), literalLengths) &&
           codes.distance.build(lengths.data() + literalLengths, distances);
}

// Reads the symbols of one Huffman-coded block up to its end code. The reader is worked on as a
// copy of its own, which stays in registers: through the reference every bit taken is a store.
bool skipSymbols(BitReader& stream, const Codes& codes) {
    BitReader in = stream;
    bool ended = false;
    for (;;) {
        const int symbol = codes.literalLength.decode(in);
        if (symbol < 0 || symbol > lastLengthSymbol || in.overrun()) break;
        if (symbol == endOfBlock) {
            ended = true;
            break;
        }
        if (symbol < endOfBlock) continue;
        in.skip(lengthExtraBits[symbol - 257]);
        const int distance = codes.distance.decode(in);
        if (distance < 0 || distance > lastDistanceSymbol) break;
        in.skip(distanceExtraBits[distance]);
    }
    stream = in;
    return ended;
}

struct StreamEnd {
    std::size_t finalBlockBit = 0; // the final block's first header bit (the one that marks it final)
    std::size_t endBit = 0;        // the first bit after the final block's end code
};

// Nothing when `stream` is not a whole, well-formed deflate stream.
std::optional<StreamEnd> findStreamEnd(std::span<const std::uint8_t> stream) {
    BitReader in(stream);
    Codes dynamic;
    for (;;) {
        const std::size_t blockAt = in.at();
        const bool final = in.take(1) != 0;
        const std::uint32_t type = in.take(2);
        if (type == 0) { // stored: its length, and the bytes as they are
            in.toByte();
            const std::uint32_t length = in.take(16), check = in.take(16);
            if (length != (~check & 0xFFFFu)) return std::nullopt;
            in.skip(std::size_t{length} * 8);
        } else if (type == 1) {
            if (!skipSymbols(in, fixedCodes())) return std::nullopt;
        } else if (type == 2) {
            if (!readDynamicCodes(in, dynamic) || !skipSymbols(in, dynamic)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.overrun()) return std::nullopt;
        if (final) return StreamEnd{blockAt, in.at()};
    }
}

} // namespace

std::size_t closeAsPiece(std::uint8_t* stream, std::size_t size) {
    const auto end = findStreamEnd({stream, size});
    if (!end) return 0;
    stream[end->finalBlockBit / 8] &= static_cast<std::uint8_t>(~(1u << (end->finalBlockBit % 8)));
    // After the last end code: three zero bits (a stored block, not final), zeros to the byte
    // boundary, and the empty block's length and its complement.
    const std::size_t at = end->endBit / 8;
    stream[at] &= static_cast<std::uint8_t>((1u << (end->endBit % 8)) - 1);
    std::size_t next = (end->endBit + 3 + 7) / 8;
    std::fill(stream + at + 1, stream + next, std::uint8_t{0});
    for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF})
        stream[next++] = b;
    return next;
}

} // namespace mscan::deflate
