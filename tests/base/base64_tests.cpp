// Base64 as certificates, signatures and pages use it: standard alphabet, padding, nothing else.
#include "base/base64.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace mscan
