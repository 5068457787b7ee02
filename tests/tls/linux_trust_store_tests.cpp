// LinuxTrustStore against the real certutil and openssl, in a temporary HOME: the browsers'
// databases that exist there, the one made when there is none, and pkexec played by a script that
// answers as pkexec does or runs the helper's check.
#include "base/files.h"
#include "base/process.h"
#include "core/log.h"
#include "tests/fakes/fake_alerts.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/headless_chromium.h"
#include "tests/fakes/log_messages.h"
#include "tests/tls/test_certificates.h"
#include "tls/ca_trust.h"
#include "tls/certutil_listing.h"
#include "tls/linux_trust_store.h"
#include "tls/local_cert.h"
#include "tls/nss_databases.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <regex>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* certutil = "/usr/bin/certutil";
constexpr const char* ourHelper = "/opt/merivantis/merivantis-scan-trust";

process::Result runCertutil(const std::vector<std::string>& arguments) {
    auto result = process::run(certutil, arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result;
}

std::string pemOf(X509* certificate) {
    ossl::Unique<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(length)};
}

class LinuxTrustStoreTest : public ::testing::Test {
protected:
    // One CA and localhost certificate made by LocalCert for the whole suite: keys take time.
    static void SetUpTestSuite() {
        suiteFolder_ = fs::temp_directory_path() / ("mscan-truststore-" + std::to_string(::getpid()));
        fs::remove_all(suiteFolder_);
        Log log(suiteFolder_ / "log");
        LocalCert::Setup setup;
        setup.dir = suiteFolder_ / "tls";
        setup.computerName = [] { return std::optional<std::string>("Лаптоп+Анна"); };
        auto loaded = LocalCert::ensure(log, setup);
        ca_ = loaded.ca;
        leaf_ = loaded.identity.certificate;
        key_ = loaded.identity.key;
    }
    static void TearDownTestSuite() {
        ca_.reset();
        leaf_.reset();
        key_.reset();
        fs::remove_all(suiteFolder_);
    }

    void SetUp() override {
        folder_ = suiteFolder_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        home_ = folder_ / "home";
        fs::create_directories(home_);
        fs::create_directories(folder_ / "tmp");
        settings_.home = home_;
        settings_.helper = ourHelper;
        settings_.systemRoots.file = folder_ / "roots.pem";
        settings_.temporaryFolder = folder_ / "tmp";
        settings_.pkexec = folder_ / "pkexec";
        EXPECT_TRUE(files::replaceAtomically(settings_.systemRoots.file, ""));
        pkexecInstalling();
    }

    // A pkexec that lets the administrator in: it runs the helper's check on the file and, when
    // the check accepts it, adds it to the roots OpenSSL reads here.
    void pkexecInstalling() {
        pkexec("[ \"$1\" = '" + std::string(ourHelper) + "' ] || exit 99\n" + "'" + MSCAN_TRUST_CHECK_TOOL +
               "' \"$2\" || exit $?\ncat \"$2\" >> '" + settings_.systemRoots.file.string() + "'\n");
    }
    // A pkexec whose every run is recorded in "pkexec.log", then does `body`.
    void pkexec(const std::string& body) {
        std::ofstream(settings_.pkexec)
            << "#!/bin/sh\necho \"$@\" >> '" << (folder_ / "pkexec.log").string() << "'\n"
            << body;
        fs::permissions(settings_.pkexec, fs::perms::owner_all);
    }
    std::vector<std::string> pkexecRuns() const {
        std::vector<std::string> runs;
        std::ifstream in(folder_ / "pkexec.log");
        for (std::string line; std::getline(in, line);)
            runs.push_back(line);
        return runs;
    }

    NssDatabase database(const fs::path& folder, bool sql = true) {
        fs::create_directories(folder);
        NssDatabase made{folder, sql};
        runCertutil({"-N", "-d", made.spec(), "--empty-password"});
        return made;
    }
    // A Firefox folder whose profiles.ini names a relative sql profile and an absolute dbm-only one.
    std::vector<NssDatabase> firefox() {
        auto base = home_ / ".mozilla/firefox";
        fs::create_directories(base);
        auto old = home_ / "elsewhere/old.profile";
        std::ofstream(base / "profiles.ini")
            << "[Profile0]\nName=default\nIsRelative=1\nPath=x1.default-release\n"
            << "[Profile1]\nName=old\nIsRelative=0\nPath=" << old.string()
            << "\n[Profile2]\nName=never started\nPath=x2.unused\n";
        fs::create_directories(base / "x2.unused");
        return {database(base / "x1.default-release"), database(old, false)};
    }

    // Whether certutil itself lists our CA alone under its nickname in `database`, trusted "C,,".
    bool holdsOurCa(const NssDatabase& database) const {
        auto pem = process::run(certutil, {"-L", "-d", database.spec(), "-n",
                                           certutilListing::nickname(ca_.get()), "-a"})
                       .output;
        ossl::Unique<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        ossl::Unique<X509> first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        ossl::Unique<X509> second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        auto table = process::run(certutil, {"-L", "-d", database.spec()}).output;
        return first && !second && X509_cmp(first.get(), ca_.get()) == 0 &&
               std::regex_search(table, std::regex(certutilListing::nickname(ca_.get()) + " +C,, "));
    }

    LinuxTrustStore store() const { return LinuxTrustStore(settings_); }

    static inline fs::path suiteFolder_;
    static inline std::shared_ptr<X509> ca_;
    static inline std::shared_ptr<X509> leaf_;
    static inline std::shared_ptr<EVP_PKEY> key_;
    fs::path folder_;
    fs::path home_;
    LinuxTrustSettings settings_;
};

TEST_F(LinuxTrustStoreTest, AddTrustsTheCaInEveryDatabaseAndTheSystemStoreOnce) {
    auto chromium = database(home_ / ".pki/nssdb");
    auto profiles = firefox();
    ASSERT_EQ(fs::exists(profiles[1].folder / "cert8.db"), true) << "this certutil makes no dbm databases";
    EXPECT_FALSE(store().trusted(leaf_.get(), ca_.get()));

    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;
    EXPECT_EQ(added.text, "");
    for (const auto& database : {chromium, profiles[0], profiles[1]})
        EXPECT_TRUE(holdsOurCa(database)) << database.spec();
    EXPECT_FALSE(fs::exists(profiles[0].folder.parent_path() / "x2.unused/cert9.db"));
    ASSERT_EQ(pkexecRuns().size(), 1u);
    EXPECT_THAT(pkexecRuns()[0],
                ::testing::MatchesRegex(std::string(ourHelper) + " " + (folder_ / "tmp").string() +
                                        "/merivantis-scan-trust-.*/ca.pem"));
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp")); // the CA's file goes with the call
    EXPECT_TRUE(store().trusted(leaf_.get(), ca_.get()));

    // Once more: nothing is asked and no database changes.
    auto before = std::vector<std::optional<std::string>>{testFile::text(chromium.folder / "cert9.db"),
                                                          testFile::text(profiles[0].folder / "cert9.db"),
                                                          testFile::text(profiles[1].folder / "cert8.db")};
    EXPECT_EQ(store().add(ca_.get()).status, 0);
    EXPECT_EQ(pkexecRuns().size(), 1u);
    EXPECT_EQ(before,
              (std::vector<std::optional<std::string>>{testFile::text(chromium.folder / "cert9.db"),
                                                       testFile::text(profiles[0].folder / "cert9.db"),
                                                       testFile::text(profiles[1].folder / "cert8.db")}));
}

// The trust step as a start makes it, over this store: asked once, then silent.
TEST_F(LinuxTrustStoreTest, TheTrustStepAsksOnceAndTheNextStartIsSilent) {
    auto chromium = database(home_ / ".pki/nssdb");
    auto profiles = firefox();
    auto trusting = store();
    testing::FakeAlerts alerts; // "Продължи"
    Log log(folder_ / "log");
    LocalCert::Identity identity{key_, leaf_};
    EXPECT_TRUE(
        CaTrust::ensure(trusting, alerts, identity, ca_.get(), log, {6, std::chrono::milliseconds(1)}));
    EXPECT_EQ(testing::logMessages(log.file()),
              (std::vector<std::string>{
                  "Сертификатът за връзка с браузъра не е доверен на този Мак - питане за добавяне.",
                  "Сертификатът е доверен за целия компютър."}));
    for (const auto& database : {chromium, profiles[0], profiles[1]})
        EXPECT_TRUE(holdsOurCa(database)) << database.spec();
    ASSERT_EQ(alerts.shown.size(), 1u);

    EXPECT_TRUE(CaTrust::ensure(trusting, alerts, identity, ca_.get(), log));
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(testing::logMessages(log.file()).size(), 2u);
    EXPECT_EQ(pkexecRuns().size(), 1u);
}

TEST_F(LinuxTrustStoreTest, WithoutAnyDatabaseChromiumsIsMade) {
    EXPECT_FALSE(store().trusted(leaf_.get(), ca_.get()));
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;

    auto made = NssDatabase{home_ / ".pki/nssdb", true};
    EXPECT_TRUE(fs::exists(made.folder / "cert9.db"));
    EXPECT_EQ(fs::status(made.folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(holdsOurCa(made));
    EXPECT_TRUE(store().trusted(leaf_.get(), ca_.get()));
}

TEST_F(LinuxTrustStoreTest, TrustedNeedsTheSystemChainAndThisVeryCertificate) {
    auto chromium = database(home_ / ".pki/nssdb");
    pkexec("exit 0\n"); // claims success, installs nothing
    EXPECT_EQ(store().add(ca_.get()).status, 0);
    EXPECT_TRUE(holdsOurCa(chromium));
    EXPECT_FALSE(store().trusted(leaf_.get(), ca_.get())) << "OpenSSL does not know the CA";

    std::ofstream(settings_.systemRoots.file) << pemOf(ca_.get());
    EXPECT_TRUE(store().trusted(leaf_.get(), ca_.get()));

    // Another CA of the same name, trusted in a second database, is not ours.
    auto other = database(home_ / ".local/share/pki/nssdb");
    auto otherCa = testing::makeCa(folder_, "other", {.commonName = "MERIVANTIS Scan - Лаптоп\\+Анна"});
    runCertutil({"-A", "-d", other.spec(), "-t", "C,,", "-n", certutilListing::nickname(ca_.get()), "-i",
                 otherCa.string()});
    EXPECT_FALSE(store().trusted(leaf_.get(), ca_.get()));
    EXPECT_EQ(store().add(ca_.get()).status, 0);
    EXPECT_TRUE(store().trusted(leaf_.get(), ca_.get()));
}

struct PkexecRefusal {
    const char* name;
    std::string script;
    int status;
    std::string text;
};

class LinuxTrustStorePkexec : public LinuxTrustStoreTest,
                              public ::testing::WithParamInterface<PkexecRefusal> {};

const std::string browsersDone =
    " Сертификатът е добавен в базите данни на браузърите, но не и в системното хранилище.";

TEST_P(LinuxTrustStorePkexec, TheBrowsersDatabasesAreWrittenAllTheSame) {
    auto chromium = database(home_ / ".pki/nssdb");
    pkexec(GetParam().script);
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, GetParam().status);
    EXPECT_EQ(added.text, GetParam().text);
    EXPECT_TRUE(holdsOurCa(chromium));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LinuxTrustStorePkexec,
    ::testing::Values(
        PkexecRefusal{"Dismissed",
                      "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n", 3,
                      "Заявката за парола на администратор беше затворена." + browsersDone},
        PkexecRefusal{"NotAuthorised",
                      "echo 'Error executing command as another user: Not authorized' >&2\necho >&2\n"
                      "echo 'This incident has been reported.' >&2\nexit 127\n",
                      4, "Нямате права на администратор или паролата е грешна." + browsersDone},
        PkexecRefusal{"NoAgent",
                      "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
                      "exit 127\n",
                      5,
                      "Няма агент на polkit, който да поиска парола на администратор (например в сесия без "
                      "графична среда)." +
                          browsersDone},
        PkexecRefusal{"HelperFailed",
                      "echo 'update-ca-certificates завърши с код 1: read-only' >&2\nexit 3\n", 6,
                      "Системното хранилище не прие сертификата: update-ca-certificates завърши с код 1: "
                      "read-only."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxTrustStoreTest, APromptLeftUnansweredCountsAsDismissed) {
    settings_.timings.pkexec = std::chrono::milliseconds(300);
    pkexec("exec sleep 600\n"); // the prompt stays open
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 3);
    EXPECT_EQ(added.text, "Заявката за парола на администратор беше затворена." + browsersDone);
}

TEST_F(LinuxTrustStoreTest, WithoutCertutilOnlyTheSystemStoreIsWritten) {
    settings_.certutil = folder_ / "no-certutil";
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 1);
    EXPECT_EQ(added.text, "Програмата certutil липсва, затова Chrome, Chromium и Firefox не се доверяват на "
                          "сертификата: инсталирайте пакета libnss3-tools.");
    EXPECT_EQ(pkexecRuns().size(), 1u);
    EXPECT_FALSE(store().trusted(leaf_.get(), ca_.get()));
}

TEST_F(LinuxTrustStoreTest, ADatabaseThatFailsIsNamedAndTheOthersAreWritten) {
    auto chromium = database(home_ / ".pki/nssdb");
    // A Firefox profile protected by a password: certutil cannot write it without one.
    auto base = home_ / ".mozilla/firefox";
    fs::create_directories(base / "locked");
    std::ofstream(base / "profiles.ini") << "[Profile0]\nPath=locked\n";
    std::ofstream(folder_ / "password") << "secret-1234\n";
    runCertutil({"-N", "-d", "sql:" + (base / "locked").string(), "-f", (folder_ / "password").string()});
    pkexec("echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127\n");

    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 2);
    EXPECT_THAT(added.text,
                ::testing::StartsWith("certutil не успя да добави сертификата в базата данни sql:" +
                                      (base / "locked").string() + ": "));
    EXPECT_THAT(added.text, HasSubstr("SEC_ERROR_BAD_PASSWORD"));
    EXPECT_THAT(added.text,
                HasSubstr(" Няма агент на polkit, който да поиска парола на администратор (например в "
                          "сесия без графична среда). Сертификатът не е добавен в системното "
                          "хранилище."));
    EXPECT_TRUE(holdsOurCa(chromium));
}

// A TLS server with the agent's localhost certificate: `openssl s_server -www` on a port the system
// chooses, ready once it says so.
class TestServer {
public:
    TestServer(const fs::path& folder, X509* leaf, EVP_PKEY* key) {
        auto cert = folder / "server.pem", keyFile = folder / "server.key";
        {
            ossl::Unique<BIO> out(BIO_new_file(cert.c_str(), "w"));
            PEM_write_bio_X509(out.get(), leaf);
            ossl::Unique<BIO> keyOut(BIO_new_file(keyFile.c_str(), "w"));
            PEM_write_bio_PrivateKey(keyOut.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        }
        child_ = process::Child::start("/usr/bin/openssl", {"s_server", "-accept", "0", "-cert",
                                                            cert.string(), "-key", keyFile.string(), "-www"});
        if (!child_) return;
        // "ACCEPT [::]:PORT" once it listens.
        std::string output;
        std::smatch match;
        char buffer[256];
        while (!std::regex_search(output, match, std::regex("ACCEPT .*:([0-9]+)\n"))) {
            ssize_t n = ::read(child_->output(), buffer, sizeof buffer);
            if (n <= 0) return;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        port_ = std::stoi(match[1]);
    }
    int port() const { return port_; }

private:
    std::optional<process::Child> child_;
    int port_ = 0;
};

// What headless Chromium shows of `url` for a user whose HOME is `home` (its NSS database is
// $HOME/.pki/nssdb, whatever the profile folder).
std::string chromiumPage(const fs::path& home, const fs::path& profile, const std::string& url) {
    auto arguments = testing::headlessChromiumArguments(profile);
    arguments.push_back("--dump-dom");
    arguments.push_back(url);
    process::Options options;
    options.environment = {{"HOME", home.string()}};
    options.discardErrors = true;
    options.timeout = std::chrono::seconds(60);
    auto result = process::run(testing::chromium, arguments, options);
    EXPECT_TRUE(result.started) << result.error << " (scripts/deps installs chromium)";
    EXPECT_FALSE(result.timedOut);
    return result.output;
}

TEST_F(LinuxTrustStoreTest, ChromiumOpensTheAgentsPageOnceTheCaIsAdded) {
    TestServer server(folder_, leaf_.get(), key_.get());
    ASSERT_NE(server.port(), 0);
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    constexpr const char* servedPage = "Ciphers supported in s_server binary";

    EXPECT_THAT(chromiumPage(home_, folder_ / "profile-before", url), ::testing::Not(HasSubstr(servedPage)));
    // Headless Chromium made no database of its own: the one add makes is where it looks.
    pkexec("exit 0\n");
    EXPECT_EQ(store().add(ca_.get()).status, 0);
    EXPECT_THAT(chromiumPage(home_, folder_ / "profile-after", url), HasSubstr(servedPage));
}

} // namespace
} // namespace mscan
