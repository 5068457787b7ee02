#pragma once
// The maker's side of the release signature: the private release key read from its PEM file, the
// signature over the signed text, and the public half in the form the application carries.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mscan::release {

struct Signed {
    std::string signature; // Base64, no line breaks
    std::string error;     // why there is none
};

// Signs releaseSignature::signedText(version, sha) with the RSA private key in `keyFile`.
Signed sign(const std::filesystem::path& keyFile, std::string_view version, std::string_view sha);

// The public half of the RSA key in `keyFile` (private or public PEM) in the XML key-value form:
// "<RSAKeyValue><Modulus>…</Modulus><Exponent>…</Exponent></RSAKeyValue>". Nothing when the file
// holds no RSA key.
std::optional<std::string> publicKeyXml(const std::filesystem::path& keyFile);

} // namespace mscan::release
