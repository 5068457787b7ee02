/*
 * Reads certutil's detailed listing line by line and decides whether it shows one given
 * certificate as a trusted CA. A fingerprint heading opens an entry, the next line fills it, and a
 * later SSL heading leads to that entry's flags. The certificate's own digest is written in the
 * same form, so the two compare as plain strings. Headings are matched in English, which is why
 * certutil is run with LC_ALL=C.
 */
#include "tls/certutil_listing.h"

#include "base/text.h"

#include <cstdio>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace mscan::certutilListing {

namespace {

constexpr std::string_view fingerprintHeading = "Fingerprint (SHA-256):";
constexpr std::string_view trustHeading = "SSL Flags:";
constexpr std::string_view trustedCa = "Trusted CA";
// The headings that end the SSL column of a certificate's trust flags.
constexpr std::string_view nextColumns[] = {"Email Flags:", "Object Signing Flags:", "Certificate:"};

bool endsSslColumn(std::string_view line) {
    for (auto heading : nextColumns)
        if (line == heading) return true;
    return false;
}

} // namespace

std::vector<Listed> parse(std::string_view output) {
    std::vector<Listed> listed;
    enum class Expect { anything, fingerprint, sslFlags } expect = Expect::anything;
    for (const auto& raw : text::split(output, "\n")) {
        std::string line = text::trimWhitespaceAndNewlines(raw);
        if (expect == Expect::fingerprint) {
            listed.back().sha256 = line;
            expect = Expect::anything;
        } else if (line == fingerprintHeading) {
            listed.push_back({});
            expect = Expect::fingerprint;
        } else if (line == trustHeading) {
            // Flags belong to the last fingerprint seen; with no entry yet, listed.back() would be
            // undefined.
            expect = listed.empty() ? Expect::anything : Expect::sslFlags;
        } else if (expect == Expect::sslFlags) {
            // Several flags may stand one to a line, so this state lasts until the next column's
            // heading.
            if (endsSslColumn(line)) {
                expect = Expect::anything;
            } else if (line == trustedCa) {
                listed.back().trustedForSsl = true;
            }
        }
    }
    return listed;
}

std::string sha256(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for ':', two digits and the closing null: bytes 0x0D, 0xBD become "0D" and ":BD".
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        hex += pair;
    }
    return hex;
}

bool holdsTrusted(std::string_view output, X509* certificate) {
    std::string wanted = sha256(certificate);
    // A failed digest is empty and would otherwise equal an entry whose fingerprint line was blank
    // or cut off.
    if (wanted.empty()) return false;
    for (const auto& one : parse(output))
        if (one.sha256 == wanted && one.trustedForSsl) return true;
    return false;
}

std::string nickname(X509* ca) {
    std::string cn;
    X509_NAME* subject = X509_get_subject_name(ca);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length > 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
    }
    std::string kept;
    for (char c : cn) {
        auto byte = static_cast<unsigned char>(c);
        bool ascii = byte < 0x80;
        // Bytes from 0x80 up are parts of UTF-8 characters and stay together; "PC+1:a" becomes
        // "PC1a".
        bool allowed = !ascii || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ' ' || c == '-' || c == '.' || c == '_';
        if (allowed) kept += c;
    }
    // Trimmed after the filter, since a dropped sign can bare a space: "PC +" leaves "PC ", then
    // "PC".
    kept = text::trimSpaces(kept);
    return kept.empty() ? "MERIVANTIS Scan" : kept;
}

} // namespace mscan::certutilListing
