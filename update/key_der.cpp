/*
 * Builds the key from the inside out: the two Base64 numbers are cut from the text, each becomes
 * an INTEGER, and the pair becomes the content of a SEQUENCE. An element's length comes from its
 * finished content, so the inner ones must be complete before the outer one. A failure at any step
 * travels up as an empty optional, so the caller gets a whole structure or nothing.
 */
#include "update/key_der.h"

#include "base/base64.h"

#include <string>

namespace mscan::keyDer {

std::optional<Bytes> tag(std::string_view key, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    auto start = key.find(open);
    auto end = key.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    start += open.size();
    if (end < start) return std::nullopt;
    return base64::decode(key.substr(start, end - start));
}

std::optional<Bytes> len(std::size_t n) {
    if (n < 128) return Bytes{static_cast<std::uint8_t>(n)};
    // From 128 on, the first byte is 0x80 plus the count of length bytes after it: 200 gives 81
    // C8, 300 gives 82 01 2C.
    if (n < 256) return Bytes{0x81, static_cast<std::uint8_t>(n)};
    if (n < 65536) return Bytes{0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
    return std::nullopt;
}

namespace {

// One DER element: `type`, the length of `content`, then `content`.
std::optional<Bytes> element(std::uint8_t type, const Bytes& content) {
    auto length = len(content.size());
    if (!length) return std::nullopt;
    Bytes out{type};
    out.insert(out.end(), length->begin(), length->end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

} // namespace

std::optional<Bytes> integer(const Bytes& bytes) {
    if (bytes.empty()) return std::nullopt;
    std::size_t first = 0;
    // Stops at the last byte, so 00 00 becomes 00 and front() below has a byte to read.
    while (bytes.size() - first > 1 && bytes[first] == 0)
        ++first;
    Bytes value(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
    // 80 01 would read as negative and is stored as 00 80 01; 7F 01 stays as it is.
    if (value.front() >= 0x80) value.insert(value.begin(), 0);
    return element(0x02, value); // INTEGER
}

std::optional<Bytes> rsaPublicKey(std::string_view key) {
    auto modulus = tag(key, "Modulus");
    auto exponent = tag(key, "Exponent");
    if (!modulus || !exponent) return std::nullopt;
    auto n = integer(*modulus);
    auto e = integer(*exponent);
    if (!n || !e) return std::nullopt;
    Bytes body = std::move(*n);
    body.insert(body.end(), e->begin(), e->end());
    return element(0x30, body); // SEQUENCE
}

} // namespace mscan::keyDer
