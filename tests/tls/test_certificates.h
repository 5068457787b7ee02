#pragma once
// Certificates made for a test with the real /usr/bin/openssl in the test's own folder: our CA as
// LocalCert makes it, CAs that differ from it in one way each, and a localhost certificate.

#include "tls/openssl_handles.h"

#include <filesystem>
#include <string>

namespace mscan::testing {

// The name constraints of our CA, as LocalCert writes them.
inline constexpr const char* loopbackConstraints =
    "critical, permitted;DNS:localhost, permitted;IP:127.0.0.1/255.255.255.255, "
    "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF";

struct CaShape {
    std::string commonName = "MERIVANTIS Scan - Лаптоп\\+1"; // "\\" keeps openssl from splitting at "+"
    std::string basicConstraints = "critical, CA:TRUE, pathlen:0";
    std::string nameConstraints = loopbackConstraints; // empty: none
};

// Makes `<folder>/<name>.pem` and its key; the PEM file's path.
std::filesystem::path makeCa(const std::filesystem::path& folder, const std::string& name,
                             const CaShape& shape = {});
// A localhost certificate issued by the CA `<folder>/<ca>.pem`.
std::filesystem::path makeLeaf(const std::filesystem::path& folder, const std::string& ca,
                               const std::string& name);

ossl::Unique<X509> load(const std::filesystem::path& pem);

} // namespace mscan::testing
