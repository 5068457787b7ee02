#pragma once
// Whether OpenSSL, with the machine's roots, accepts a chain for a TLS server named "localhost":
// what curl, Python and the other programs that read the system store will decide.

#include <filesystem>
#include <openssl/x509.h>

namespace mscan {

// The roots OpenSSL trusts. Both empty: OpenSSL's default system file and folder.
struct SystemRoots {
    std::filesystem::path file;
    std::filesystem::path folder;
};

namespace chainVerify {

// `server` issued by `ca`, `ca` reaching a root of `roots`, purpose TLS server, host "localhost".
bool forLocalhost(X509* server, X509* ca, const SystemRoots& roots);

// Whether `ca` itself is one of the roots (a self-signed CA verifies only when it is).
bool isRoot(X509* ca, const SystemRoots& roots);

} // namespace chainVerify
} // namespace mscan
