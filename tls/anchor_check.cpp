/*
 * Decides whether a certificate may serve as the local trust anchor. file() reads a bounded
 * regular file and hands its text to pem(), which demands a single PEM block, parses it and asks
 * refusalFor() about the certificate. That accepts only a CA whose critical name constraints
 * permit exactly the loopback names and whose common name has the expected prefix. The outcome is
 * either the certificate or a reason to show the user, and the first check that fails decides the
 * reason.
 */
#include "tls/anchor_check.h"

#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <optional>
#include <set>

namespace mscan::anchorCheck {

namespace {

// Matches a PEM block of any type, so a private key next to the certificate counts as a second
// block.
constexpr std::string_view pemBegin = "-----BEGIN ";

struct Free {
    void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
    void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
};

Checked refused(std::string reason) {
    return {nullptr, std::move(reason)};
}

// Every permitted subtree as text ("DNS:localhost", "IP:7f000001/ffffffff"); empty when one has a
// form we do not accept (a minimum or a maximum, another kind of name).
std::optional<std::multiset<std::string>> permitted(const NAME_CONSTRAINTS* constraints) {
    // A multiset keeps repeats, so a list that names localhost twice does not equal the expected
    // one. With no permitted subtrees the loop does not run and the empty result fails the
    // comparison as well.
    std::multiset<std::string> names;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
        if (subtree->minimum || subtree->maximum) return std::nullopt;
        const GENERAL_NAME* name = subtree->base;
        if (name->type == GEN_DNS) {
            // The text is taken by its stored length, so a zero byte inside the name stays in it
            // and spoils the match instead of cutting the name short.
            const ASN1_IA5STRING* dns = name->d.dNSName;
            names.insert("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                              static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            // The address is followed by a mask of equal length: 8 bytes for IPv4, split after the
            // fourth as 7f000001/ffffffff, and 32 for IPv6, split after the sixteenth.
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            std::string hex = "IP:";
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            int length = ASN1_STRING_length(ip);
            for (int b = 0; b < length; ++b) {
                if (b == length / 2) hex += '/';
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", bytes[b]);
                hex += pair;
            }
            names.insert(hex);
        } else {
            return std::nullopt;
        }
    }
    return names;
}

const std::multiset<std::string>& loopbackOnly() {
    static const std::multiset<std::string> names{
        "DNS:localhost",
        "IP:7f000001/ffffffff",
        "IP:00000000000000000000000000000001/ffffffffffffffffffffffffffffffff",
    };
    return names;
}

std::string commonName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // A second common name gives an empty result, since it would be unclear which of them the
    // prefix check speaks for.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return {};
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    std::string name = length > 0
                           ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length))
                           : std::string();
    // OpenSSL allocated the converted text. After a failed conversion the pointer is still null,
    // which OPENSSL_free accepts.
    OPENSSL_free(utf8);
    return name;
}

} // namespace

std::string refusalFor(X509* certificate) {
    int critical = -1;
    // The result is also null when the extension occurs more than once or cannot be parsed, so
    // those certificates are refused too.
    std::unique_ptr<BASIC_CONSTRAINTS, Free> basic(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr)));
    if (!basic || !basic->ca) return "Сертификатът не е на удостоверител (CA).";

    std::unique_ptr<NAME_CONSTRAINTS, Free> constraints(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_name_constraints, &critical, nullptr)));
    // critical is 1 only for an extension marked critical. A verifier may ignore an unknown
    // extension that is not, and the limits on names would then not hold.
    if (!constraints || critical != 1)
        return "Удостоверителят няма задължителни ограничения на имената (name constraints).";
    auto names = permitted(constraints.get());
    // The names must be equal to the expected set, not merely within it: a certificate that
    // permits only localhost is refused as well. The null test has to come before the dereference.
    if (sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees) > 0 || !names || *names != loopbackOnly())
        return "Ограниченията на имената на удостоверителя не допускат само localhost, 127.0.0.1 и ::1.";

    // rfind with position 0 compares at the start only, so an empty name or a prefix further in is
    // refused.
    if (commonName(certificate).rfind(commonNamePrefix, 0) != 0)
        return "Името на удостоверителя не започва с „MERIVANTIS Scan - “.";
    return {};
}

Checked pem(std::string_view text) {
    auto first = text.find(pemBegin);
    if (first == std::string_view::npos || text.find(pemBegin, first + 1) != std::string_view::npos)
        return refused("Файлът трябва да съдържа точно един сертификат във формат PEM.");
    // The BIO reads straight from text without copying it, so text must stay alive until the
    // parsing is done.
    ossl::Unique<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return refused("Сертификатът не може да бъде прочетен.");
    ossl::Unique<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A single block of another type, such as a private key, passes the count above and is refused
    // here.
    if (!certificate) return refused("Файлът трябва да съдържа точно един сертификат във формат PEM.");
    if (auto reason = refusalFor(certificate.get()); !reason.empty()) return refused(std::move(reason));
    return {std::move(certificate), {}};
}

Checked file(const std::filesystem::path& file) {
    // No link followed: one could point root at any file. A FIFO or a device is not even opened.
    auto read = files::read(file, maxFileBytes);
    if (read) return pem(read.content);
    using Kind = files::Damage::Kind;
    // When no damage is reported, the failure falls through to the general message below with
    // ENOENT as its error.
    const Kind kind = read.damage ? read.damage->kind : Kind::unreadable;
    if (kind == Kind::link) return refused("Файлът със сертификата е символна връзка.");
    if (kind == Kind::notAFile) return refused("Файлът със сертификата не е обикновен файл.");
    if (kind == Kind::tooLarge) return refused("Файлът със сертификата е твърде голям.");
    const int error = read.damage ? read.damage->error : ENOENT;
    return refused("Файлът със сертификата не може да бъде отворен: " + std::string(std::strerror(error)) +
                   ".");
}

} // namespace mscan::anchorCheck
