#pragma once
// What certutil says about the certificates of one nickname, read from its text, and the names and
// fingerprints we compare that text with.

#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::certutilListing {

// One certificate of `certutil -L -d DB -n NICK`: a nickname can hold several certificates (a CA
// made again keeps its subject, so NSS files it under the same name), each with its own trust.
struct Listed {
    std::string sha256; // "0D:BD:…", as certutil prints it
    bool trustedForSsl = false;
};

// The certificates of certutil's detailed listing, in its order.
std::vector<Listed> parse(std::string_view output);

// The SHA-256 fingerprint of `certificate` in certutil's form: upper-case hexadecimal pairs joined
// by ':'.
std::string sha256(X509* certificate);

// Whether the listing holds `certificate` itself, trusted as a CA for TLS servers ("C").
bool holdsTrusted(std::string_view output, X509* certificate);

// The nickname a CA gets in an NSS database: its subject CN with only letters, digits, space, '-',
// '.' and '_' kept ("+" and ":" mean something to certutil). Characters beyond ASCII are kept: all
// of certutil's own signs are ASCII. "MERIVANTIS Scan" when nothing is left.
std::string nickname(X509* ca);

} // namespace mscan::certutilListing
