#pragma once
// The release key's XML key-value text turned into the PKCS#1 RSAPublicKey (a DER SEQUENCE of the
// modulus and the exponent), the structure OpenSSL reads a bare RSA public key from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mscan::keyDer {

using Bytes = std::vector<std::uint8_t>;

// The Base64 content of the first element `name` of `key` (an unsigned big-endian integer);
// nothing when a marker is missing, the closing one comes first or the content is not Base64.
std::optional<Bytes> tag(std::string_view key, std::string_view name);
// A DER INTEGER of the unsigned big-endian `bytes`: superfluous leading zeros dropped, one zero
// put in front when the top bit is set (DER integers are signed). Nothing for no bytes at all.
std::optional<Bytes> integer(const Bytes& bytes);
// A DER definite length; nothing past 65535, which no supported key size needs.
std::optional<Bytes> len(std::size_t n);
// The whole RSAPublicKey of `key`, or nothing when a part of it is missing or malformed.
std::optional<Bytes> rsaPublicKey(std::string_view key);

} // namespace mscan::keyDer
