#pragma once
// The release signature: RSASSA-PKCS1-v1_5 with SHA-256 over "<tag>|<version>|<lower-case digest>",
// made by the release tool with the maker's private key and verified here with the public half.

#include <string>
#include <string_view>

namespace mscan::releaseSignature {

// The exact bytes that are signed.
std::string signedText(std::string_view version, std::string_view sha);

// Whether the Base64 `signature` verifies over the signed text of `version` and `sha` with the RSA
// public key `publicKey` in the XML key-value form. Every failure (key, Base64, mismatch) is false.
bool verify(std::string_view publicKey, std::string_view version, std::string_view sha,
            std::string_view signature);

} // namespace mscan::releaseSignature
