#include "image/deflate_piece.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mscan::deflate {

namespace {

constexpr int litLenSymbols = 286; // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int endOfBlock = 256;
constexpr int maxCodeBits = 15;
constexpr int maxCodeLengthBits = 7;
constexpr std::size_t minRun = 3;
constexpr std::size_t maxRun = 258;
constexpr std::size_t maxStored = 65535;
// A block is closed after this many input bytes, so its tables follow the page as it changes.
constexpr std::size_t blockInput = 1 << 18;

// Tokens: a literal byte (0-255), or 0x100 + (run length - 3) for a repeat at distance 1.
using Token = std::uint16_t;
constexpr Token runToken = 0x100;

struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t extraBits;
    std::uint16_t extraValue;
};

struct LengthTable {
    std::array<LengthCode, 256> byRunMinus3{};
    LengthTable() {
        static constexpr std::uint16_t base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                   15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                   67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int code = 0; code < 28; ++code)
            for (int len = base[code]; len < base[code] + (1 << extra[code]) && len < 258; ++len)
                byRunMinus3[len - 3] = {static_cast<std::uint16_t>(257 + code), extra[code],
                                        static_cast<std::uint16_t>(len - base[code])};
        byRunMinus3[255] = {285, 0, 0};
    }
};
const LengthTable lengthTable;

// Code lengths of an optimal prefix code for `freq`, no longer than `limit` bits, complete (so that
// strict decoders accept it). Needs at least two symbols in use.
void codeLengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lengths) {
    struct Node {
        std::uint64_t weight;
        int parent;
    };
    std::vector<int> leaves;
    for (int s = 0; s < n; ++s) {
        lengths[s] = 0;
        if (freq[s] > 0) leaves.push_back(s);
    }
    std::sort(leaves.begin(), leaves.end(), [&](int a, int b) { return freq[a] < freq[b]; });
    const int used = static_cast<int>(leaves.size());

    // Two-queue Huffman construction: leaves in weight order, inner nodes in the order they are made.
    std::vector<Node> nodes(static_cast<std::size_t>(2 * used - 1));
    for (int i = 0; i < used; ++i)
        nodes[static_cast<std::size_t>(i)] = {freq[leaves[static_cast<std::size_t>(i)]], -1};
    int nextLeaf = 0, nextInner = used, made = used;
    auto take = [&]() {
        if (nextLeaf < used && (nextInner >= made || nodes[static_cast<std::size_t>(nextLeaf)].weight <=
                                                         nodes[static_cast<std::size_t>(nextInner)].weight))
            return nextLeaf++;
        return nextInner++;
    };
    while (made < 2 * used - 1) {
        const int a = take();
        const int b = take();
        nodes[static_cast<std::size_t>(made)] = {
            nodes[static_cast<std::size_t>(a)].weight + nodes[static_cast<std::size_t>(b)].weight, -1};
        nodes[static_cast<std::size_t>(a)].parent = made;
        nodes[static_cast<std::size_t>(b)].parent = made;
        ++made;
    }
    std::vector<int> depth(nodes.size(), 0);
    for (int i = made - 2; i >= 0; --i)
        depth[static_cast<std::size_t>(i)] =
            depth[static_cast<std::size_t>(nodes[static_cast<std::size_t>(i)].parent)] + 1;

    // Clamp to the limit, then lengthen the longest codes below it until the code fits (Kraft sum
    // at most 1), then shorten the longest codes while there is room, so the code is complete.
    const std::uint64_t full = std::uint64_t{1} << limit;
    std::uint64_t kraft = 0;
    for (int i = 0; i < used; ++i) {
        const int len = std::min(depth[static_cast<std::size_t>(i)], limit);
        lengths[leaves[static_cast<std::size_t>(i)]] = static_cast<std::uint8_t>(len);
        kraft += std::uint64_t{1} << (limit - len);
    }
    auto longest = [&](auto accept) {
        int best = -1;
        for (int i = 0; i < used; ++i) {
            const int s = leaves[static_cast<std::size_t>(i)];
            if (accept(lengths[s]) && (best < 0 || lengths[s] > lengths[best])) best = s;
        }
        return best;
    };
    while (kraft > full) {
        const int s = longest([&](int len) { return len < limit; });
        kraft -= std::uint64_t{1} << (limit - lengths[s] - 1);
        ++lengths[s];
    }
    while (kraft < full) {
        const int s =
            longest([&](int len) { return len > 1 && (std::uint64_t{1} << (limit - len)) <= full - kraft; });
        if (s < 0) break;
        kraft += std::uint64_t{1} << (limit - lengths[s]);
        --lengths[s];
    }
}

// Canonical codes for `lengths`, bit-reversed because deflate sends Huffman codes from the top bit.
void canonicalCodes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
    int count[maxCodeBits + 1] = {};
    for (int s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    int next[maxCodeBits + 2] = {};
    int code = 0;
    for (int bits = 1; bits <= maxCodeBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0) {
            codes[s] = 0;
            continue;
        }
        int c = next[len]++, reversed = 0;
        for (int b = 0; b < len; ++b, c >>= 1)
            reversed = (reversed << 1) | (c & 1);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Writes bits from the low end up, as deflate packs them, into room the caller has made.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* at) : at_(at) {}
    void put(std::uint32_t bits, int count) {
        buffer_ |= std::uint64_t{bits} << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            for (int i = 0; i < 4; ++i)
                at_[i] = static_cast<std::uint8_t>(buffer_ >> (8 * i));
            at_ += 4;
            buffer_ >>= 32;
            filled_ -= 32;
        }
    }
    void alignToByte() {
        for (; filled_ > 0; filled_ -= 8) {
            *at_++ = static_cast<std::uint8_t>(buffer_);
            buffer_ >>= 8;
        }
        buffer_ = 0;
        filled_ = 0;
    }
    void bytes(const std::uint8_t* data, std::size_t size) {
        std::memcpy(at_, data, size);
        at_ += size;
    }
    std::uint8_t* end() const { return at_; }

private:
    std::uint8_t* at_;
    std::uint64_t buffer_ = 0;
    int filled_ = 0;
};

void storedBlocks(BitWriter& bits, const std::uint8_t* data, std::size_t size) {
    do {
        const std::size_t n = std::min(size, maxStored);
        bits.put(0, 3); // not final, stored
        bits.alignToByte();
        const std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
        bits.bytes(head, 4);
        bits.bytes(data, n);
        data += n;
        size -= n;
    } while (size > 0);
}

// The code-length sequence of a block header, run-length coded with symbols 16, 17 and 18.
struct LengthRun {
    std::uint8_t symbol;
    std::uint8_t extra;
};

std::vector<LengthRun> runLengthCode(const std::uint8_t* lengths, int n) {
    std::vector<LengthRun> out;
    for (int i = 0; i < n;) {
        const std::uint8_t len = lengths[i];
        int run = 1;
        while (i + run < n && lengths[i + run] == len)
            ++run;
        i += run;
        if (len == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                out.push_back({18, static_cast<std::uint8_t>(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                out.push_back({17, static_cast<std::uint8_t>(run - 3)});
                run = 0;
            }
        } else {
            out.push_back({len, 0});
            --run;
            while (run >= 3) {
                const int r = std::min(run, 6);
                out.push_back({16, static_cast<std::uint8_t>(r - 3)});
                run -= r;
            }
        }
        for (; run > 0; --run)
            out.push_back({len, 0});
    }
    return out;
}

void block(BitWriter& bits, const std::uint8_t* data, std::size_t size, std::vector<Token>& tokens) {
    tokens.clear();
    std::uint32_t freq[litLenSymbols] = {};
    for (std::size_t i = 0; i < size;) {
        std::size_t run = 0;
        if (i > 0) {
            const std::uint8_t prev = data[i - 1];
            const std::size_t limit = std::min(maxRun, size - i);
            while (run < limit && data[i + run] == prev)
                ++run;
        }
        if (run >= minRun) {
            tokens.push_back(static_cast<Token>(runToken + (run - minRun)));
            ++freq[lengthTable.byRunMinus3[run - minRun].symbol];
            i += run;
        } else {
            tokens.push_back(data[i]);
            ++freq[data[i]];
            ++i;
        }
    }
    freq[endOfBlock] = 1;
    if (size == 0) freq[0] = 1; // a prefix code needs two symbols

    std::uint8_t litLen[litLenSymbols];
    codeLengths(freq, litLenSymbols, maxCodeBits, litLen);
    // Distance 1 is the only distance used; a second code keeps the distance code complete.
    const std::uint8_t distLen[2] = {1, 1};

    int hlit = litLenSymbols;
    while (hlit > 257 && litLen[hlit - 1] == 0)
        --hlit;
    std::uint8_t all[litLenSymbols + 2];
    std::memcpy(all, litLen, static_cast<std::size_t>(hlit));
    std::memcpy(all + hlit, distLen, 2);
    const auto runs = runLengthCode(all, hlit + 2);

    std::uint32_t clFreq[19] = {};
    for (const auto& r : runs)
        ++clFreq[r.symbol];
    int clUsed = 0;
    for (auto f : clFreq)
        clUsed += f > 0;
    if (clUsed < 2) clFreq[clFreq[0] ? 1 : 0] = 1;
    std::uint8_t clLen[19];
    codeLengths(clFreq, 19, maxCodeLengthBits, clLen);
    static constexpr int clOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int hclen = 19;
    while (hclen > 4 && clLen[clOrder[hclen - 1]] == 0)
        --hclen;

    // Cost in bits, to fall back to stored blocks where the data does not compress.
    std::uint64_t cost = 3 + 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(hclen);
    static constexpr int clExtra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (const auto& r : runs)
        cost += clLen[r.symbol] + clExtra[r.symbol];
    for (int s = 0; s < litLenSymbols; ++s) {
        std::uint64_t perSymbol = litLen[s];
        if (s > 257 && s < 285 && freq[s] > 0) perSymbol += (s - 261) / 4; // extra bits of lengths 266-284
        if (s > endOfBlock) perSymbol += distLen[0];
        cost += freq[s] * perSymbol;
    }
    if (cost / 8 + 8 > size + 5 * (size / maxStored + 1)) {
        storedBlocks(bits, data, size);
        return;
    }

    std::uint16_t litCode[litLenSymbols], clCode[19];
    canonicalCodes(litLen, litLenSymbols, litCode);
    canonicalCodes(clLen, 19, clCode);

    bits.put(0b100, 3); // not final, dynamic Huffman
    bits.put(static_cast<std::uint32_t>(hlit - 257), 5);
    bits.put(2 - 1, 5);
    bits.put(static_cast<std::uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i)
        bits.put(clLen[clOrder[i]], 3);
    for (const auto& r : runs) {
        bits.put(clCode[r.symbol], clLen[r.symbol]);
        if (r.symbol >= 16) bits.put(r.extra, clExtra[r.symbol]);
    }
    for (Token t : tokens) {
        if (t < runToken) {
            bits.put(litCode[t], litLen[t]);
        } else {
            const LengthCode& lc = lengthTable.byRunMinus3[t - runToken];
            bits.put(litCode[lc.symbol], litLen[lc.symbol]);
            if (lc.extraBits) bits.put(lc.extraValue, lc.extraBits);
            bits.put(0, 1); // distance code 0: distance 1
        }
    }
    bits.put(litCode[endOfBlock], litLen[endOfBlock]);
}

} // namespace

std::size_t pieceRoom(std::size_t size) {
    // A block is never larger than its stored form plus a few bytes.
    const std::size_t blocks = size / blockInput + 1;
    return size + 5 * (size / maxStored + blocks) + 16 * blocks + 16;
}

std::size_t compressPiece(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    BitWriter bits(out);
    thread_local std::vector<Token> tokens; // kept for the thread's next piece
    tokens.reserve(std::min(size, blockInput));
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(size - done, blockInput);
        block(bits, data + done, n, tokens);
        done += n;
    } while (done < size);
    // An empty stored block brings the piece to a byte boundary, as zlib's sync flush does.
    bits.put(0, 3);
    bits.alignToByte();
    static constexpr std::uint8_t emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    bits.bytes(emptyStored, 4);
    return static_cast<std::size_t>(bits.end() - out);
}

std::uint32_t adler32Combine(std::uint32_t first, std::uint32_t second, std::size_t secondLength) {
    constexpr std::uint64_t base = 65521;
    const std::uint64_t rem = secondLength % base;
    std::uint64_t sum1 = first & 0xFFFF;
    std::uint64_t sum2 = (rem * sum1) % base;
    sum1 += (second & 0xFFFF) + base - 1;
    sum2 += ((first >> 16) & 0xFFFF) + ((second >> 16) & 0xFFFF) + base - rem;
    sum1 %= base;
    sum2 %= base;
    return static_cast<std::uint32_t>((sum2 << 16) | sum1);
}

} // namespace mscan::deflate
