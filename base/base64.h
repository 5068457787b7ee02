#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::base64 {

// The length of the text for `size` bytes: four characters for every three bytes begun.
constexpr std::size_t encodedSize(std::size_t size) {
    return (size + 2) / 3 * 4;
}

// Writes the encodedSize(size) characters of `data` to `out`, with the fastest way this processor
// offers. A piece whose size is a multiple of three has no padding, so a long input can be encoded
// piece by piece, each continuing the text of the one before.
void encodeInto(const void* data, std::size_t size, char* out);

std::string encode(const void* data, std::size_t size);
inline std::string encode(std::string_view bytes) {
    return encode(bytes.data(), bytes.size());
}

// The ways of encoding; all give the same text.
enum class Kernel { scalar, ssse3, avx2 };
// Whether this processor can run `kernel`.
bool available(Kernel kernel);
// As encodeInto, with the kernel given; it must be available.
void encodeWith(Kernel kernel, const void* data, std::size_t size, char* out);

// Strict decoding: only the alphabet and "=" padding at the end, the length a multiple of four,
// no white space. Nothing for any other input.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace mscan::base64
