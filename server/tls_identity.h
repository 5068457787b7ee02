#pragma once
// What the listener presents to clients: the private key and the certificate chain, the server's
// own certificate first, then the certificates that vouch for it.

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <vector>

namespace mscan {

struct TlsIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::vector<std::shared_ptr<X509>> chain;
};

} // namespace mscan
