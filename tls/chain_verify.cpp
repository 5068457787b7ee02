/*
 * Runs one OpenSSL verification against a store built afresh from the given roots, so roots added
 * between two calls are seen by the second. Both public checks go through verify, one with the CA
 * as intermediate and a host name, the other with the CA as target and neither. A failure to
 * allocate, load or set up counts as not trusted.
 */
#include "tls/chain_verify.h"

#include <memory>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace mscan::chainVerify {

namespace {

struct Free {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); } // the certificates are not ours
};

std::unique_ptr<X509_STORE, Free> storeOf(const SystemRoots& roots) {
    std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
    if (!store) return nullptr;
    int loaded = 0;
    if (roots.file.empty() && roots.folder.empty()) {
        loaded = X509_STORE_set_default_paths(store.get());
    } else {
        // Null tells OpenSSL that a location is not given; an empty string would be taken as a
        // path.
        loaded = X509_STORE_load_locations(store.get(), roots.file.empty() ? nullptr : roots.file.c_str(),
                                           roots.folder.empty() ? nullptr : roots.folder.c_str());
    }
    return loaded == 1 ? std::move(store) : nullptr;
}

// Verifies `target` with `intermediates` untrusted; `host` checked when given.
bool verify(X509* target, X509* intermediate, const SystemRoots& roots, const char* host) {
    auto store = storeOf(roots);
    if (!store) return false;
    // Certificates in this stack help build the path but lend no trust; that must come from the
    // store.
    std::unique_ptr<STACK_OF(X509), Free> chain(sk_X509_new_null());
    if (!chain || (intermediate && sk_X509_push(chain.get(), intermediate) == 0)) return false;
    // Declared last so that it is freed first: it refers to the store and the stack.
    std::unique_ptr<X509_STORE_CTX, Free> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), target, chain.get()) != 1) return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (host) {
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        if (X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) return false;
    }
    return X509_verify_cert(context.get()) == 1;
}

} // namespace

bool forLocalhost(X509* server, X509* ca, const SystemRoots& roots) {
    return server && ca && verify(server, ca, roots, "localhost");
}

bool isRoot(X509* ca, const SystemRoots& roots) {
    return ca && verify(ca, nullptr, roots, nullptr);
}

} // namespace mscan::chainVerify
