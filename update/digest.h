#pragma once
// The SHA-256 digest of a release archive as the release description writes it.

#include <string>
#include <string_view>

namespace mscan {

// 64 lower-case hexadecimal digits, two per byte in byte order.
std::string sha256Hex(std::string_view bytes);

} // namespace mscan
