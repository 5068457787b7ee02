// LocalCert against the real /usr/bin/openssl, in a temporary folder per test.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/log.h"
#include "tests/fakes/file_text.h"
#include "tests/tls/local_cert_fixture.h"
#include "tls/computer_name.h"
#include "tls/local_cert.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <openssl/x509v3.h>
#include <ostream>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace mscan::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The buffer starts zeroed and one byte is held back, so a subject without a common name gives an
// empty string and a long one is cut short. The bytes come back as the certificate stores them,
// which lets a UTF-8 name be compared with a literal.
std::string commonName(X509* cert) {
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer - 1);
    return buffer;
}

// A start with nothing to reuse. The recorded runs show the order of work: one request for the CA,
// one for localhost, then the signing, then the bundle.
TEST_F(LocalCertTest, FirstStartMakesTheCaAndTheLocalhostCertificate) {
    setup_.openssl = countingTool();
    setup_.computerName = [] { return std::optional<std::string>("Лаптоп/Анна+1"); };
    auto loaded = LocalCert::ensure(*log_, setup_);

    // The CA line has to come first, because the localhost certificate is signed with that CA's
    // key.
    EXPECT_THAT(logLines(*log_), ElementsAre("Сертификат: създава се CA за този компютър.",
                                             "Сертификат: издава се нов за localhost (800 дни)."));
    EXPECT_THAT(runs(), ElementsAre("req", "req", "x509", "pkcs12"));
    // The set is compared whole, so a signing request or a separate localhost key left in the
    // folder would fail here just as a missing file would.
    EXPECT_EQ(entries(), (std::set<std::string>{"ca.key", "ca.pem", "ca.cnf", "ca.srl", "leaf.cnf",
                                                "localhost.pem", "localhost.p12", "localhost.p12.pw"}));
    // Equality rather than a mask test: the folder must be exactly 0700 and each file in it
    // exactly 0600, so one extra group or other bit fails.
    EXPECT_EQ(fs::status(setup_.dir).permissions(), fs::perms::owner_all);
    for (const auto& name : entries()) {
        EXPECT_EQ(fs::status(setup_.dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    EXPECT_EQ(
        content("ca.cnf"),
        "[req]\ndistinguished_name = dn\n[dn]\n[v3_ca]\nbasicConstraints = critical, CA:TRUE, pathlen:0\n"
        "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
        "nameConstraints = critical, permitted;DNS:localhost, permitted;IP:127.0.0.1/255.255.255.255, "
        "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF\n");
    EXPECT_EQ(content("leaf.cnf"), "[v3]\nbasicConstraints = critical, CA:FALSE\n"
                                   "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                   "extendedKeyUsage = serverAuth\n"
                                   "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:0:0:0:0:0:0:0:1\n"
                                   "authorityKeyIdentifier = keyid\n");
    // regex_match has to cover the whole text, so the password file may not even end in a newline.
    // That matters because the content is used byte for byte, as ChangedPasswordFileIsRefused
    // shows.
    EXPECT_TRUE(std::regex_match(content("localhost.p12.pw"),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

    // Browsers and the tool itself accept the result.
    EXPECT_THAT(runOpenssl({"verify", "-CAfile", file("ca.pem"), "-verify_hostname", "localhost", "-purpose",
                            "sslserver", file("localhost.pem")}),
                ::testing::HasSubstr(": OK"));

    // The CA's name carries the computer's name with "/" replaced; "+" and Cyrillic survive.
    ASSERT_TRUE(loaded.ca);
    EXPECT_EQ(commonName(loaded.ca.get()), "MERIVANTIS Scan - Лаптоп-Анна+1");
    EXPECT_TRUE(sameCertificate(loaded.ca.get(), LocalCert::certificate(file("ca.pem")).get()));
    // The chain runs from the localhost certificate to its CA. A wrong size must stop the test,
    // since the next checks index both elements.
    ASSERT_EQ(loaded.secIdentity.chain.size(), 2u);
    EXPECT_TRUE(sameCertificate(loaded.secIdentity.chain[0].get(),
                                LocalCert::certificate(file("localhost.pem")).get()));
    EXPECT_TRUE(sameCertificate(loaded.secIdentity.chain[1].get(), loaded.ca.get()));
    EXPECT_TRUE(sameCertificate(loaded.identity.certificate.get(), loaded.secIdentity.chain[0].get()));
    // A result of 1 means the private key belongs to the certificate's public key; the two come
    // from different members of the result, so this ties them together.
    EXPECT_EQ(X509_check_private_key(loaded.identity.certificate.get(), loaded.secIdentity.key.get()), 1);
    EXPECT_EQ(commonName(loaded.identity.certificate.get()), "localhost");
}

// The counting tool is put in place only after the first start, so runs() holds the second start
// alone. Its single x509 run is the expiry check; a req or pkcs12 entry would mean that something
// was made again.
TEST_F(LocalCertTest, SecondStartOnlyChecksTheExpiry) {
    auto first = LocalCert::ensure(*log_, setup_);
    auto before = snapshot();
    auto linesBefore = logLines(*log_);

    setup_.openssl = countingTool();
    auto second = LocalCert::ensure(*log_, setup_);

    EXPECT_THAT(runs(), ElementsAre("x509"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(logLines(*log_), linesBefore);
    EXPECT_TRUE(sameCertificate(first.identity.certificate.get(), second.identity.certificate.get()));
}

// The life given to the replaced localhost certificate, and whether the next start must issue a
// new one.
struct ExpiryCase {
    int days;
    bool reissued;
};

// GoogleTest finds this by argument type and prints the case in words instead of as raw bytes.
inline void PrintTo(const ExpiryCase& c, std::ostream* os) {
    *os << "valid " << c.days << " days";
}

// LocalCertTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LocalCertExpiry : public LocalCertTest, public ::testing::WithParamInterface<ExpiryCase> {
protected:
    // Replaces localhost.pem by a certificate of the same CA valid for `days`.
    void replaceLeaf(int days) {
        // These two go into root_ and not through file(), which keeps them out of the folder that
        // LocalCert manages.
        auto key = (root_ / "other.key").string(), csr = (root_ / "other.csr").string();
        runOpenssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                    "/CN=localhost"});
        // Signing with the existing CA key keeps ca.pem valid as the issuer, so the remaining days
        // are what differs between the cases.
        runOpenssl({"x509", "-req", "-in", csr, "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                    "-CAcreateserial", "-days", std::to_string(days), "-out", file("localhost.pem")});
        // The bundle is made again too: it holds the key of the certificate beside it.
        runOpenssl({"pkcs12", "-export", "-inkey", key, "-in", file("localhost.pem"), "-out",
                    file("localhost.p12"), "-passout", "pass:" + content("localhost.p12.pw")});
    }
};

// The first start makes the files, the helper shortens the certificate's life, and the second
// start is the one under test. With 59 days left the certificate is inside the sixty-day limit and
// is replaced; with 61 it is kept byte for byte. The CA must be unchanged in both cases.
TEST_P(LocalCertExpiry, RenewsWithinSixtyDays) {
    LocalCert::ensure(*log_, setup_);
    replaceLeaf(GetParam().days);
    auto leafBefore = content("localhost.pem");
    auto caBefore = content("ca.pem");
    auto linesBefore = logLines(*log_).size();

    LocalCert::ensure(*log_, setup_);

    auto lines = logLines(*log_);
    EXPECT_EQ(content("ca.pem"), caBefore);
    if (GetParam().reissued) {
        EXPECT_NE(content("localhost.pem"), leafBefore);
        // Exactly one new line: a second one would mean that the CA had been made again too.
        ASSERT_EQ(lines.size(), linesBefore + 1);
        EXPECT_EQ(lines.back(), "Сертификат: издава се нов за localhost (800 дни).");
    } else {
        EXPECT_EQ(content("localhost.pem"), leafBefore);
        EXPECT_EQ(lines.size(), linesBefore);
    }
}

// The names become Valid59Days and Valid61Days; GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Days, LocalCertExpiry,
                         ::testing::Values(ExpiryCase{59, true}, ExpiryCase{61, false}),
                         [](const auto& info) { return "Valid" + std::to_string(info.param.days) + "Days"; });

// Without its key the CA can sign nothing more, although ca.pem is still there. A new CA in turn
// makes the old localhost certificate useless, as that one was signed by the former key, so both
// have to change.
TEST_F(LocalCertTest, MissingCaKeyGivesANewCaAndANewLocalhostCertificate) {
    LocalCert::ensure(*log_, setup_);
    auto caBefore = content("ca.pem");
    auto leafBefore = content("localhost.pem");
    fs::remove(setup_.dir / "ca.key");
    auto linesBefore = logLines(*log_).size();

    auto loaded = LocalCert::ensure(*log_, setup_);

    EXPECT_NE(content("ca.pem"), caBefore);
    EXPECT_NE(content("localhost.pem"), leafBefore);
    auto lines = logLines(*log_);
    // Only the second start's lines are compared. The first start writes two, so the range begins
    // at the third; the cast gives the signed offset that iterators take.
    EXPECT_THAT(std::vector(lines.begin() + static_cast<long>(linesBefore), lines.end()),
                ElementsAre("Сертификат: създава се CA за този компютър.",
                            "Сертификат: издава се нов за localhost (800 дни)."));
    // Verifying against the new ca.pem proves that the new localhost certificate was signed by the
    // new CA and not by the removed key.
    EXPECT_THAT(runOpenssl({"verify", "-CAfile", file("ca.pem"), file("localhost.pem")}),
                ::testing::HasSubstr(": OK"));
    EXPECT_TRUE(sameCertificate(loaded.secIdentity.chain[1].get(), loaded.ca.get()));
}

// The localhost key is kept in the bundle, so losing it makes the certificate beside it unusable.
// The CA still has its own key and can sign a replacement, and therefore stays as it was.
TEST_F(LocalCertTest, MissingBundleGivesOnlyANewLocalhostCertificate) {
    LocalCert::ensure(*log_, setup_);
    auto caBefore = content("ca.pem");
    auto leafBefore = content("localhost.pem");
    fs::remove(setup_.dir / "localhost.p12");

    LocalCert::ensure(*log_, setup_);

    EXPECT_EQ(content("ca.pem"), caBefore);
    EXPECT_NE(content("localhost.pem"), leafBefore);
    EXPECT_EQ(logLines(*log_).back(), "Сертификат: издава се нов за localhost (800 дни).");
}

// Runs the call and checks both the domain and the text of the LocalCertError. An exception of
// another type is not caught here and fails the test through GoogleTest.
void expectThrows(const std::function<void()>& call, const std::string& domain,
                  const ::testing::Matcher<std::string>& description) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown";
    } catch (const LocalCertError& e) {
        EXPECT_EQ(e.domain(), domain);
        EXPECT_THAT(std::string(e.what()), description);
    }
}

TEST_F(LocalCertTest, ChangedPasswordFileIsRefused) {
    LocalCert::ensure(*log_, setup_);
    auto password = content("localhost.p12.pw");
    // The first value has the right form but is wrong; the second is the right password plus a
    // newline, which shows that the file is not trimmed before use.
    for (const auto& changed : {std::string("00000000-0000-0000-0000-000000000000"), password + "\n"}) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before ensure reads it.
        std::ofstream(file("localhost.p12.pw"), std::ios::trunc) << changed;
        expectThrows([&] { LocalCert::ensure(*log_, setup_); }, "LocalCert",
                     ::testing::MatchesRegex("сертификатът не се зарежда, код [1-9][0-9]*"));
    }
}

TEST_F(LocalCertTest, FailingSigningStepReportsTheToolsTrimmedOutput) {
    auto script = root_ / "openssl-failing-x509";
    std::ofstream(script)
        << "#!/bin/sh\nif [ \"$1\" = x509 ]; then printf '\\n  unable to sign\\n\\tsecond line \\n\\n';"
           " exit 1; fi\nexec /usr/bin/openssl \"$@\"\n";
    // A newly written file is not executable. The stream above is already closed, which also
    // matters: Linux refuses to run a file that is still open for writing.
    fs::permissions(script, fs::perms::owner_all);
    setup_.openssl = script;

    // Blank space at both ends of the output is dropped, while the line break and tab between the
    // two lines stay.
    expectThrows([&] { LocalCert::ensure(*log_, setup_); }, "LocalCert",
                 ::testing::Eq("openssl x509: unable to sign\n\tsecond line"));
    // The CA stays and the failed issuance leaves nothing of its own; the next start picks up from here.
    EXPECT_EQ(entries(), (std::set<std::string>{"ca.key", "ca.pem", "ca.cnf", "leaf.cnf"}));
}

// The error keeps the launcher's domain, POSIX, instead of LocalCert. Only the path and colon are
// compared; the system's own wording after them is left open.
TEST_F(LocalCertTest, MissingToolIsReportedWithTheLaunchersError) {
    setup_.openssl = root_ / "no-such-openssl";
    expectThrows([&] { LocalCert::ensure(*log_, setup_); }, "POSIX",
                 StartsWith(setup_.openssl.string() + ": "));
}

TEST(LocalCertCertificate, ReadsExactlyOnePemCertificate) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto root = fs::temp_directory_path() / ("mscan-pem-" + std::to_string(::getpid()));
    fs::create_directories(root);
    auto key = (root / "k.pem").string(), one = (root / "one.pem").string();
    runOpenssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", key, "-out",
                one, "-subj", "/CN=x"});
    auto pem = testFile::text(one).value();

    auto read = [&](const std::string& text) {
        auto path = root / "test.pem";
        std::ofstream(path, std::ios::trunc) << text;
        return LocalCert::certificate(path) != nullptr;
    };
    EXPECT_TRUE(read(pem));
    // The same certificate with Windows line ends must still be read.
    EXPECT_TRUE(read(std::regex_replace(pem, std::regex("\n"), "\r\n")));
    EXPECT_FALSE(read(pem + pem)) << "two certificates in one file";
    EXPECT_FALSE(read("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"))
        << "not a certificate";
    EXPECT_FALSE(read("")) << "empty";
    EXPECT_FALSE(LocalCert::certificate(root / "missing.pem"));
    fs::remove_all(root);
}

TEST(ComputerName, LabelAndMachineInfo) {
    EXPECT_EQ(LocalCert::hostLabel("Anna/Office"), "Anna-Office");
    // A missing name and an empty one both fall back to the same fixed label.
    EXPECT_EQ(LocalCert::hostLabel(std::nullopt), "Mac");
    EXPECT_EQ(LocalCert::hostLabel(""), "Mac");

    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\"Anna's Laptop\"\nICON_NAME=computer\n"), "Anna's Laptop");
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME='Лаптоп на Анна'"), "Лаптоп на Анна");
    // Inside double quotes a backslash pair becomes one backslash and an escaped quote a plain
    // one; the space before the closing quote is kept.
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ \"\n"), "say \"hi\" \\ ");
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=plain\\ word"), "plain word");
    EXPECT_EQ(prettyHostName("ICON_NAME=computer\n"), std::nullopt);
    // An empty value counts as no name at all, not as an empty name.
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\n"), std::nullopt);

    auto info = fs::temp_directory_path() / ("mscan-machine-info-" + std::to_string(::getpid()));
    std::ofstream(info) << "PRETTY_HOSTNAME=\"Anna/Office\"\n";
    // The slash is still there: replacing it is the work of hostLabel, not of the reading.
    EXPECT_EQ(localizedComputerName(info), "Anna/Office");
    fs::remove(info);
    // Without the file the host name stands in.
    EXPECT_TRUE(localizedComputerName(info).has_value());
}

TEST(LocalCertDir, IsTlsInTheDataFolder) {
    auto* old = std::getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv need not survive the setenv below; afterwards it only
    // tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/tmp/mscan-xdg-data", 1);
    // EXPECT lets the test go on after a mismatch, so the environment is put back either way.
    EXPECT_EQ(LocalCert::dir(), fs::path("/tmp/mscan-xdg-data") / AppInfo::name() / "tls");
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace mscan::testing
