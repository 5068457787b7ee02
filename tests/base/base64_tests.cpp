// Base64 as certificates, signatures and pages use it: standard alphabet, padding, nothing else.
#include "base/base64.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace mscan {
namespace {

std::optional<std::string> decoded(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64::encode(""), "");
    EXPECT_EQ(base64::encode("M"), "TQ==");
    EXPECT_EQ(base64::encode("Ma"), "TWE=");
    EXPECT_EQ(base64::encode("Man"), "TWFu");
    EXPECT_EQ(base64::encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodesStrictly) {
    EXPECT_EQ(decoded("TWFu"), "Man");
    EXPECT_EQ(decoded("TWE="), "Ma");
    EXPECT_EQ(decoded("TQ=="), "M");
    EXPECT_EQ(decoded(""), "");
    EXPECT_EQ(decoded("//4A"), std::string("\xff\xfe\x00", 3));
    for (const char* bad : {"TWF", "TW=u", "TQ==TWFu", "TW u", "TWFu\n", "T===", "TWF-", "TWF_"}) {
        EXPECT_EQ(decoded(bad), std::nullopt) << bad;
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        EXPECT_EQ(decoded(base64::encode(all.substr(0, n))), all.substr(0, n));
    }
}

// Every kernel the processor has gives the scalar text, on every length up to a few vector steps
// past the tails each kernel hands on, at every alignment of the input.
TEST(Base64, KernelsAgreeWithTheScalarOne) {
    std::mt19937 random(20240611);
    std::string bytes(4096 + 64, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    for (auto kernel : {base64::Kernel::ssse3, base64::Kernel::avx2}) {
        if (!base64::available(kernel)) continue;
        SCOPED_TRACE(static_cast<int>(kernel));
        for (std::size_t offset : {0u, 1u, 7u}) {
            for (std::size_t n = 0; n <= 4096; ++n) {
                const char* in = bytes.data() + offset;
                std::string expected(base64::encodedSize(n), '\0');
                std::string got(base64::encodedSize(n) + 1, '#');
                base64::encodeWith(base64::Kernel::scalar, in, n, expected.data());
                base64::encodeWith(kernel, in, n, got.data());
                ASSERT_EQ(got.back(), '#') << "wrote past the end at " << n;
                got.pop_back();
                ASSERT_EQ(got, expected) << "length " << n << ", offset " << offset;
            }
        }
    }
}

// A long input encoded in pieces of a multiple of three bytes reads as the whole text.
TEST(Base64, PiecesContinueEachOther) {
    std::mt19937 random(7);
    std::string bytes(100000, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    std::string whole = base64::encode(bytes);
    EXPECT_EQ(decoded(whole), bytes);
    std::string pieces(base64::encodedSize(bytes.size()), '\0');
    for (std::size_t at = 0; at < bytes.size(); at += 3 * 4099) {
        std::size_t n = std::min<std::size_t>(3 * 4099, bytes.size() - at);
        base64::encodeInto(bytes.data() + at, n, pieces.data() + at / 3 * 4);
    }
    EXPECT_EQ(pieces, whole);
}

} // namespace
} // namespace mscan
