#pragma once
// The TLS identity of the local HTTPS service, made on this computer with /usr/bin/openssl: a
// private certificate authority (made once) and a "localhost" certificate signed by it (re-issued
// before it runs out), loaded from their PKCS#12 bundle. All state lives in the files of dir().

#include "tls/local_cert_error.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan {

class Log;

namespace LocalCert {

// Validity of the localhost certificate in days.
inline constexpr int leafDays = 800;
// The localhost certificate is re-issued when it runs out within this many days.
inline constexpr int renewBeforeDays = 60;
inline constexpr const char* opensslPath = "/usr/bin/openssl";
// The most a certificate file may hold: one 2048-bit certificate in PEM takes under 2 KiB.
inline constexpr std::size_t maxCertificateBytes = 64 * 1024;

// The data folder, then "tls".
std::filesystem::path dir();

// The private key with the certificate it belongs to.
struct Identity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
};

// What the listener presents: the key and the chain localhost certificate, CA certificate.
struct SecIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::vector<std::shared_ptr<X509>> chain;
};

struct Loaded {
    Identity identity;        // the localhost key and certificate, as imported
    SecIdentity secIdentity;  // what the listener presents
    std::shared_ptr<X509> ca; // the CA certificate as read from "ca.pem"
};

// Where ensure() works and what it runs. The defaults are the application's; tests point them at
// a folder of their own, a wrapper around the tool or a name of their choosing.
struct Setup {
    std::filesystem::path dir = LocalCert::dir();
    std::filesystem::path openssl = opensslPath;
    std::function<std::optional<std::string>()> computerName;
};

// Makes or renews what is missing or due, then loads. Runs on the calling thread and blocks while
// the tool runs. Throws LocalCertError.
Loaded ensure(Log& log);
Loaded ensure(Log& log, const Setup& setup);

// The one certificate of a PEM file, or nothing when the file cannot be read or decoded, or is no
// regular file of at most maxCertificateBytes (a link is not followed).
std::shared_ptr<X509> certificate(const std::filesystem::path& file);
// The same for the file's text.
std::shared_ptr<X509> certificateFromPem(std::string_view pem);

// The label of this computer in the CA's name: its localized name, "Mac" when it has none, every
// "/" replaced by "-".
std::string hostLabel(const std::optional<std::string>& computerName);

} // namespace LocalCert
} // namespace mscan
