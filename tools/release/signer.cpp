/*
 * Signs a release text with an RSA key from a PEM file, and renders the public half of such a key
 * as XML. Both ways start in readKey, which yields an RSA key or null; signing accepts only a
 * private key, while the XML form also takes a public one. The OpenSSL objects sit in unique_ptrs
 * with one shared deleter, so the early returns free them.
 */
#include "tools/release/signer.h"

#include "base/base64.h"
#include "base/files.h"
#include "update/signature.h"

#include <cstdio>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <vector>

namespace mscan::release {

namespace {

// Far above a PEM RSA key of 4096 bits (about 3.3 KiB).
constexpr std::size_t maxKeyFileBytes = 64 * 1024;

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> readKey(const std::filesystem::path& file, bool privateOnly) {
    // The maker's file, which may be a link (to an encrypted disk, a token's mount).
    auto read = files::read(file, maxKeyFileBytes, files::Links::followed);
    if (!read) return nullptr;
    // Each attempt needs a fresh BIO, because parsing consumes the one it reads. The BIO points
    // into read.content without copying it, so `read` must outlive it.
    auto bio = [&] {
        return std::unique_ptr<BIO, Free>(
            BIO_new_mem_buf(read.content.data(), static_cast<int>(read.content.size())));
    };
    auto in = bio();
    if (!in) return nullptr;
    // With no callback given, OpenSSL asks for the passphrase of an encrypted key on the terminal.
    std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key && !privateOnly) {
        in = bio();
        if (!in) return nullptr;
        key.reset(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    }
    // Other key types parse just as well, an EC key for instance, and are turned away here.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

// ERR_get_error removes and returns the oldest entry of the thread's error queue, so a second call
// reports the next one.
std::string lastOpensslError() {
    char buffer[256] = "";
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    return buffer;
}

} // namespace

Signed sign(const std::filesystem::path& keyFile, std::string_view version, std::string_view sha) {
    auto key = readKey(keyFile, true);
    if (!key) return {{}, keyFile.string() + ": няма частен RSA ключ"};
    std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
    const std::string message = releaseSignature::signedText(version, sha);
    // The first EVP_DigestSign has no buffer and only reports the room a signature may take; the
    // second signs and sets `size` to the length used. A 3072-bit key gives 384 bytes, which is
    // 512 Base64 characters.
    std::size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return {{}, "подписването не успя: " + lastOpensslError()};
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        return {{}, "подписването не успя: " + lastOpensslError()};
    }
    return {base64::encode(signature.data(), size), {}};
}

std::optional<std::string> publicKeyXml(const std::filesystem::path& keyFile) {
    auto key = readKey(keyFile, false);
    if (!key) return std::nullopt;
    // Null makes OpenSSL allocate the numbers, which the unique_ptrs below then own. A failed call
    // leaves its pointer null, so the test after them covers both results.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    std::unique_ptr<BIGNUM, Free> modulus(n), exponent(e);
    if (!modulus || !exponent) return std::nullopt;
    // BN_bn2bin writes big-endian bytes without leading zeros: the exponent 65537 becomes 01 00
    // 01, in Base64 "AQAB".
    auto bytes = [](const BIGNUM* number) {
        std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, out.data());
        return base64::encode(out.data(), out.size());
    };
    return "<RSAKeyValue><Modulus>" + bytes(modulus.get()) + "</Modulus><Exponent>" + bytes(exponent.get()) +
           "</Exponent></RSAKeyValue>";
}

} // namespace mscan::release
