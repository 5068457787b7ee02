#include "tls/identity_files.h"

#include "base/files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace mscan::identityFiles {

namespace {

// A memory BIO over the file's bytes (kept alive in `content`); none when it cannot be read, is
// empty or is no regular file of at most `maxBytes`.
ossl::Unique<BIO> readable(const std::filesystem::path& file, std::size_t maxBytes, std::string& content) {
    auto read = files::read(file, maxBytes);
    if (!read || read.content.empty()) return nullptr;
    content = std::move(read.content);
    return ossl::Unique<BIO>(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// Failed reads leave their reasons on OpenSSL's error queue, where they would be mistaken for
// those of a later call.
template <typename T>
T withoutErrors(T value) {
    ERR_clear_error();
    return value;
}

struct FreeRequest {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

} // namespace

ossl::Unique<EVP_PKEY> privateKey(const std::filesystem::path& file) {
    std::string content;
    auto bio = readable(file, maxKeyBytes, content);
    if (!bio) return nullptr;
    // An empty passphrase: an encrypted key is refused rather than asked for on a terminal.
    char none[] = "";
    return withoutErrors(ossl::Unique<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, none)));
}

bool isRequest(const std::filesystem::path& file) {
    std::string content;
    auto bio = readable(file, maxRequestBytes, content);
    if (!bio) return false;
    std::unique_ptr<X509_REQ, FreeRequest> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    return withoutErrors(request != nullptr);
}

ossl::Unique<PKCS12> bundle(const std::filesystem::path& file) {
    std::string content;
    auto bio = readable(file, maxBundleBytes, content);
    if (!bio) return nullptr;
    return withoutErrors(ossl::Unique<PKCS12>(d2i_PKCS12_bio(bio.get(), nullptr)));
}

Opened open(PKCS12* bundle, const std::string& password) {
    Opened opened;
    ERR_clear_error();
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* extra = nullptr;
    if (PKCS12_parse(bundle, password.c_str(), &key, &certificate, &extra) != 1) {
        opened.status = ERR_GET_REASON(ERR_peek_last_error());
        ERR_clear_error();
        return opened;
    }
    opened.key.reset(key);
    opened.certificate.reset(certificate);
    ossl::Unique<STACK_OF(X509)> unused(extra);
    return opened;
}

bool isSerial(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

bool issuedBy(X509* certificate, X509* ca) {
    if (!certificate || !ca) return false;
    EVP_PKEY* caKey = X509_get0_pubkey(ca);
    bool issued =
        X509_check_issued(ca, certificate) == X509_V_OK && caKey && X509_verify(certificate, caKey) == 1;
    return withoutErrors(issued);
}

bool keyMatches(X509* certificate, EVP_PKEY* key) {
    return certificate && key && withoutErrors(X509_check_private_key(certificate, key) == 1);
}

} // namespace mscan::identityFiles
