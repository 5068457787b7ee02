#pragma once
// Readers for the files of the certificate directory that tell a usable file from one that is
// missing, empty, cut off or not what its name says. A tool that runs out of disk space can end
// with exit status 0 and an empty output file, so LocalCert reads back what each step wrote too.

#include "tls/openssl_handles.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mscan::identityFiles {

// The most a key or a bundle file may hold: a 2048-bit key in PEM takes under 2 KiB, the bundle of
// a key and its certificate under 4 KiB. A larger file, like a link or anything but a regular
// file, reads as none.
inline constexpr std::size_t maxKeyBytes = 64 * 1024;
inline constexpr std::size_t maxRequestBytes = 64 * 1024;
inline constexpr std::size_t maxBundleBytes = 64 * 1024;

// The unencrypted private key of a PEM file.
ossl::Unique<EVP_PKEY> privateKey(const std::filesystem::path& file);
// Whether the file holds a PEM certificate request.
bool isRequest(const std::filesystem::path& file);
// The PKCS#12 structure of a file, not yet opened.
ossl::Unique<PKCS12> bundle(const std::filesystem::path& file);

struct Opened {
    ossl::Unique<EVP_PKEY> key;
    ossl::Unique<X509> certificate;
    // 0 when opened; otherwise OpenSSL's reason code (0 too when the bundle held no key or
    // certificate, which leaves `key` or `certificate` empty).
    int status = 0;
    bool ok() const { return key && certificate; }
};
// The key and certificate of a bundle, opened with `password`.
Opened open(PKCS12* bundle, const std::string& password);

// Whether a serial file's text is what the tool reads back: hexadecimal digits in pairs, with at
// most a line end after them.
bool isSerial(std::string_view text);

// Whether `certificate` names `ca` as its issuer and carries its signature.
bool issuedBy(X509* certificate, X509* ca);
// Whether `key` is the private key of `certificate`.
bool keyMatches(X509* certificate, EVP_PKEY* key);

} // namespace mscan::identityFiles
