#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::base64 {

std::string encode(const void* data, std::size_t size);
inline std::string encode(std::string_view bytes) {
    return encode(bytes.data(), bytes.size());
}

// Strict decoding: only the alphabet and "=" padding at the end, the length a multiple of four,
// no white space. Nothing for any other input.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace mscan::base64
