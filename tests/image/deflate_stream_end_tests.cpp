// Whole deflate streams made pieces of one stream: made by zlib in every kind of block and by
// libdeflate, closed, joined and inflated by zlib, they give back their bytes in order; what is not a
// whole stream is refused.

#include "image/deflate_piece.h"
#include "image/deflate_stream_end.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <memory>
#include <ostream>
#include <random>
#include <zlib.h>

namespace mscan {
namespace {

struct Coder {
    const char* name;
    int level, memoryLevel, strategy;
    bool libdeflate = false; // libdeflate at `level`, the thorough coder of the PNG strips, not zlib
};

void PrintTo(const Coder& c, std::ostream* os) {
    *os << c.name;
}

// `data` as one whole raw deflate stream, with room after it for closing it as a piece.
Bytes wholeStream(const Bytes& data, const Coder& c) {
    if (c.libdeflate) {
        const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
            libdeflate_alloc_compressor(c.level), libdeflate_free_compressor);
        Bytes out(libdeflate_deflate_compress_bound(compressor.get(), data.size()) + deflate::closingBytes);
        const std::size_t n = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                          out.data(), out.size() - deflate::closingBytes);
        EXPECT_GT(n, 0u);
        out.resize(n + deflate::closingBytes);
        return out;
    }
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, c.level, Z_DEFLATED, -15, c.memoryLevel, c.strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + deflate::closingBytes);
    z.next_in = const_cast<std::uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out + deflate::closingBytes);
    deflateEnd(&z);
    return out;
}

Bytes inflateRaw(const Bytes& stream, std::size_t expected) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(expected + 1);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes left after the final block";
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

Bytes textLike(std::size_t size) {
    const std::string words = "Фактура 0000123 към договор; сума 1 234,56 лв. с ДДС. ";
    Bytes out;
    for (std::size_t i = 0; out.size() < size; ++i)
        out.push_back(static_cast<std::uint8_t>(words[(i * 7 + i / 97) % words.size()]));
    return out;
}

Bytes noise(std::size_t size) {
    std::mt19937 rng(17);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

class Pieces : public testing::TestWithParam<Coder> {};

TEST_P(Pieces, ClosedStreamsJoinIntoOneThatGivesTheirBytesInOrder) {
    const Bytes parts[] = {textLike(200'000), noise(70'000), {}, Bytes(300'000, 0), textLike(333)};
    Bytes joined, expected;
    for (const Bytes& part : parts) {
        Bytes piece = wholeStream(part, GetParam());
        const std::size_t size = deflate::closeAsPiece(piece.data(), piece.size() - deflate::closingBytes);
        ASSERT_GT(size, 0u) << part.size();
        joined.insert(joined.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(size));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    joined.insert(joined.end(), deflate::finalBlock.begin(), deflate::finalBlock.end());
    EXPECT_TRUE(inflateRaw(joined, expected.size()) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Pieces,
    testing::Values(Coder{"Stored", 0, 8, Z_DEFAULT_STRATEGY}, Coder{"Fixed", 6, 8, Z_FIXED},
                    Coder{"Dynamic", 6, 8, Z_DEFAULT_STRATEGY}, Coder{"HuffmanOnly", 1, 8, Z_HUFFMAN_ONLY},
                    Coder{"ManySmallBlocks", 9, 1, Z_DEFAULT_STRATEGY},
                    Coder{"LibdeflateFast", 1, 0, 0, true}, Coder{"LibdeflateThorough", 5, 0, 0, true},
                    Coder{"LibdeflateBest", 12, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pieces, WhatIsNotAWholeStreamIsRefused) {
    Bytes whole = wholeStream(textLike(50'000), {"", 6, 8, Z_DEFAULT_STRATEGY});
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    Bytes storedTooShort = wholeStream(noise(1000), {"", 0, 8, Z_DEFAULT_STRATEGY});
    storedTooShort.resize(600);
    const Bytes cases[] = {
        {},                                   // no block at all
        {0x07},                               // a final block of the reserved type
        {0x01, 0x05, 0x00, 0x00, 0x00},       // a stored block whose length and complement disagree
        {0x00, 0x00, 0x00, 0xFF, 0xFF},       // an empty stored block, not final, and nothing after
        {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, // a dynamic block with too many codes
        cut,
        storedTooShort,
    };
    for (const Bytes& c : cases) {
        Bytes room = c;
        room.resize(c.size() + deflate::closingBytes);
        EXPECT_EQ(deflate::closeAsPiece(room.data(), c.size()), 0u) << c.size() << " bytes";
    }
}

} // namespace
} // namespace mscan
