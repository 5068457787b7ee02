#pragma once
// Owners for the OpenSSL objects the TLS identity is made of.

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace mscan::ossl {

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

template <typename T>
using Unique = std::unique_ptr<T, Free>;

// Shared owners, for values copied into the listener and the trust step.
inline std::shared_ptr<X509> share(Unique<X509> p) {
    return {p.release(), Free{}};
}
inline std::shared_ptr<EVP_PKEY> share(Unique<EVP_PKEY> p) {
    return {p.release(), Free{}};
}

} // namespace mscan::ossl
