/*
 * Verifies a release by rebuilding the signed text from the caller's version and digest and
 * letting OpenSSL check the signature over it. The key text first becomes DER and then an OpenSSL
 * key, and the signature is decoded from Base64; each step ends in false when it fails.
 */
#include "update/signature.h"

#include "base/base64.h"
#include "core/build_info.h"
#include "update/key_der.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mscan::releaseSignature {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

} // namespace

// Nothing is normalised here: the digest's letter case and both bars are part of the signed bytes,
// so a change breaks existing signatures.
std::string signedText(std::string_view version, std::string_view sha) {
    std::string text(BuildInfo::releaseSigningTag);
    text += "|";
    text += version;
    text += "|";
    text += sha;
    return text;
}

bool verify(std::string_view publicKey, std::string_view version, std::string_view sha,
            std::string_view signature) {
    auto der = keyDer::rsaPublicKey(publicKey);
    if (!der) return false;
    auto decoded = base64::decode(signature);
    if (!decoded) return false;

    // d2i_PublicKey moves this pointer past what it has read; where it stops is compared with the
    // end below.
    const unsigned char* cursor = der->data();
    std::unique_ptr<EVP_PKEY, Free> key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der->size())));
    // The structure is ours: bytes left over mean the key text held something else.
    if (!key || cursor != der->data() + der->size()) return false;

    std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    const std::string message = signedText(version, sha);
    // Errors may give zero or a negative number, so only 1 counts as a match.
    return EVP_DigestVerify(context.get(), decoded->data(), decoded->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

} // namespace mscan::releaseSignature
