#pragma once
// The machine's own store of roots, where programs other than the browsers look: the certificate
// goes where this distribution keeps local roots, and its update command rebuilds the store. Each
// user's CA has a file of its own, named by the user's number, so that the users of one computer
// never replace or remove each other's. Install and remove run as root (the administrator's
// helper); finding a user's file needs no one's permission.

#include <filesystem>
#include <openssl/x509.h>
#include <string>
#include <sys/types.h>

namespace mscan::systemAnchor {

// Our root's file for the user `uid` in the folder of local roots of this distribution (Debian and
// Ubuntu, Fedora, Arch), under `root`: "merivantis-scan-UID.crt" (Debian) or "….pem".
std::filesystem::path fileFor(const std::filesystem::path& root, uid_t uid);

// Installs `ca` as the root of user `uid` under `root` ("/" for the machine; the helper program
// knows no other) by the rule of the distribution whose tools exist there: its file in the folder of
// local roots, then the update command (update-ca-certificates, update-ca-trust extract, trust
// extract-compat), run with a clean environment. Empty when it worked, otherwise why not (Bulgarian).
std::string install(X509* ca, const std::filesystem::path& root, uid_t uid);

// Removes the root of user `uid` under `root`, and rebuilds the store when there was one. Nobody
// else's file is touched. Empty when it worked or there was none, otherwise why not (Bulgarian).
std::string remove(const std::filesystem::path& root, uid_t uid);

// Whether the store under `root` holds a file of user `uid`.
bool holds(const std::filesystem::path& root, uid_t uid);

} // namespace mscan::systemAnchor
