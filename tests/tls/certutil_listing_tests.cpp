// The texts the trust store reads: certutil's listing, Firefox's profiles.ini, pkexec's statuses.
#include "tests/tls/test_certificates.h"
#include "tls/certutil_listing.h"
#include "tls/firefox_profiles.h"
#include "tls/pkexec_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Two certificates under one nickname, as certutil lists them (shortened): the first without
// trust, the second a trusted CA for TLS and a trusted client CA for e-mail.
constexpr const char* twoCertificates = R"(Certificate:
    Data:
        Subject: "CN=MERIVANTIS Scan - A,O=Oskerun"
    Fingerprint (SHA-256):
        6D:3D:EE:DB
    Fingerprint (SHA1):
        D8:05:43:F6

    Mozilla-CA-Policy: false (attribute missing)
    Certificate Trust Flags:
        SSL Flags:
            Valid CA
        Email Flags:
            Trusted CA
        Object Signing Flags:

Certificate:
    Data:
    Fingerprint (SHA-256):
        0D:BD:A4:E8
    Fingerprint (SHA1):
        BC:F0:21:33

    Mozilla-CA-Policy: false (attribute missing)
    Certificate Trust Flags:
        SSL Flags:
            Valid CA
            Trusted CA
            Trusted Client CA
        Email Flags:
        Object Signing Flags:
)";

// Each "Certificate:" block must give one entry, in listing order, with its own fingerprint and
// flags. The first block has "Trusted CA" under "Email Flags" only, so a parser that searched the
// whole block for those words would wrongly mark it.
TEST(CertutilListing, ReadsEachCertificatesFingerprintAndItsTlsTrustOnly) {
    auto listed = certutilListing::parse(twoCertificates);
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].sha256, "6D:3D:EE:DB");
    EXPECT_FALSE(listed[0].trustedForSsl); // trusted for e-mail is not trusted for TLS
    EXPECT_EQ(listed[1].sha256, "0D:BD:A4:E8");
    EXPECT_TRUE(listed[1].trustedForSsl);
    // What certutil prints on failure has no fingerprint heading, so it gives an empty list and
    // not an entry with blank fields.
    EXPECT_TRUE(
        certutilListing::parse("certutil: Could not find cert: X\n: PR_FILE_NOT_FOUND_ERROR").empty());
}

TEST(CertutilListing, FingerprintAndNicknameOfARealCa) {
    // The process id keeps test processes running at the same time out of each other's folder.
    auto folder = fs::temp_directory_path() / ("mscan-listing-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto ca =
        testing::load(testing::makeCa(folder, "ca", {.commonName = "MERIVANTIS Scan - Лаптоп\\+Анна:1*"}));
    // The certificate is already in memory, and removing the folder before the assertion cleans up
    // even when loading failed.
    fs::remove_all(folder);
    ASSERT_TRUE(ca);

    auto fingerprint = certutilListing::sha256(ca.get());
    // SHA-256 has 32 bytes: 31 pairs of uppercase digits with a colon, then a last pair without
    // one.
    EXPECT_THAT(fingerprint, ::testing::MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
    // The nickname loses the plus, colon and asterisk but keeps the Cyrillic letters, spaces and
    // hyphen.
    EXPECT_EQ(certutilListing::nickname(ca.get()), "MERIVANTIS Scan - ЛаптопАнна1");

    std::string listing = "    Fingerprint (SHA-256):\n        " + fingerprint +
                          "\n    Certificate Trust Flags:\n        SSL Flags:\n            Trusted CA\n";
    EXPECT_TRUE(certutilListing::holdsTrusted(listing, ca.get()));
    // Flips the lowest bit of the fingerprint's second character, so a '4' becomes a '5'. The
    // listing keeps its shape and its trust flag, which leaves the fingerprint as the only reason
    // for the refusal.
    listing[listing.find(fingerprint) + 1] ^= 1; // another certificate of the same nickname
    EXPECT_FALSE(certutilListing::holdsTrusted(listing, ca.get()));
}

TEST(FirefoxProfiles, NamesTheProfileSectionsRelativeOrAbsolute) {
    // Results follow the file's order, so Profile1 comes before Profile0. Profile0 has CRLF line
    // ends, which must not stay in its path. Profile2 has no path and gives nothing, and a Path
    // under General is ignored. Profile3 has no IsRelative and counts as relative; its path
    // reduces to Profile0's folder, which is listed once.
    constexpr const char* ini = "[Install4F96D1932A9F858E]\nDefault=ignored.default\n\n"
                                "[Profile1]\nName=work\nIsRelative=0\nPath=/data/ff/work\n\n"
                                "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=abc.default-release\r\n"
                                "Default=1\r\n\n"
                                "[Profile2]\nName=no path\n\n"
                                "[General]\nStartWithLastProfile=1\nPath=not-a-profile\n"
                                "[Profile3]\nPath=Profiles/../abc.default-release\n";
    EXPECT_THAT(
        firefoxProfiles::parse(ini, "/home/a/.mozilla/firefox"),
        ElementsAre(fs::path("/data/ff/work"), fs::path("/home/a/.mozilla/firefox/abc.default-release")));
}

struct PkexecCase {
    // Becomes the end of the test's name, so it must be unique and without spaces or punctuation.
    const char* name;
    int status;
    const char* output;
    TrustFailure failure;
};

class PkexecStatuses : public ::testing::TestWithParam<PkexecCase> {};

TEST_P(PkexecStatuses, TellTheUserWhatHappened) {
    EXPECT_EQ(pkexecStatus::failure(GetParam().status, GetParam().output), GetParam().failure);
}

// Status 127 appears with three different outcomes, so the status alone cannot decide and the
// output has to be read. A message that is not pkexec's own, such as the helper's with status 1,
// counts as the helper failing.
INSTANTIATE_TEST_SUITE_P(
    Outputs, PkexecStatuses,
    ::testing::Values(
        PkexecCase{"Dismissed", 126, "Error executing command as another user: Request dismissed",
                   TrustFailure::promptDismissed},
        PkexecCase{
            "NotAuthorised", 127,
            "Error executing command as another user: Not authorized\n\nThis incident has been reported.",
            TrustFailure::notAuthorised},
        PkexecCase{"NoAgent", 127, "Error executing command as another user: No authentication agent found.",
                   TrustFailure::noAgent},
        PkexecCase{"HelperNotStarted", 127, "Cannot run program /x/merivantis-scan-trust: No such file",
                   TrustFailure::helperFailed},
        PkexecCase{"HelperRefused", 1, "Сертификатът не е на удостоверител (CA).",
                   TrustFailure::helperFailed}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mscan
