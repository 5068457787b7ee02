#pragma once
// The machine's own store of roots, where programs other than the browsers look: the certificate
// goes where this distribution keeps local roots, and its update command rebuilds the store.
// Runs as root (the administrator's helper).

#include <filesystem>
#include <openssl/x509.h>
#include <string>

namespace mscan::systemAnchor {

// The file name of our root in each distribution's folder.
inline constexpr const char* debianFile = "usr/local/share/ca-certificates/merivantis-scan.crt";
inline constexpr const char* fedoraFile = "etc/pki/ca-trust/source/anchors/merivantis-scan.pem";

// Installs `ca` under `root` ("/" for the machine; the helper program knows no other) by the rule
// of the distribution whose tools exist there: Debian and Ubuntu (update-ca-certificates), Fedora
// (update-ca-trust extract), Arch (trust anchor --store). The update command runs with a clean
// environment. Empty when it worked, otherwise why not (Bulgarian).
std::string install(X509* ca, const std::filesystem::path& root);

} // namespace mscan::systemAnchor
