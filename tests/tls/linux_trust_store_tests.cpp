// LinuxTrustStore against the real certutil and openssl, in a temporary HOME: the browsers'
// databases that exist there, Chromium's, made when it will need one, the record of what the
// machine's store answered, and pkexec played by a script that answers as pkexec does or runs the
// helper's check (the real pkexec where this machine lets it run without writing anything).
#include "base/files.h"
#include "base/process.h"
#include "core/log.h"
#include "tests/fakes/browser_process.h"
#include "tests/fakes/fake_alerts.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/headless_chromium.h"
#include "tests/fakes/headless_firefox.h"
#include "tests/fakes/log_messages.h"
#include "tests/tls/test_certificates.h"
#include "tls/ca_trust.h"
#include "tls/certutil_listing.h"
#include "tls/linux_trust_store.h"
#include "tls/local_cert.h"
#include "tls/nss_databases.h"
#include "tls/pkexec_status.h"
#include "tls/system_anchor.h"
#include "tls/trust_record.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <regex>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Trust = TrustStore::Trust;
using Browsers = TrustStore::Browsers;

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

const std::string browsersDone =
    " Сертификатът е добавен в базите данни на браузърите, но не и в системното хранилище.";
const std::string noAgentText =
    "Няма агент на polkit, който да поиска парола на администратор (например в сесия без графична среда).";
// What pkexec prints where no polkit daemon runs (a container), and where no agent can ask.
const std::string noAuthorityScript =
    "echo 'Error getting authority: Error initializing authority: Could not "
    "connect: No such file or directory' >&2\nexit 127\n";
const std::string noAgentScript =
    "echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127\n";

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
        // Parameterised names hold a "/": one folder, not two.
        folder_ =
            suiteFolder_ / std::regex_replace(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                              std::regex("/"), "-");
        home_ = folder_ / "home";
        for (const char* made :
             {"home", "tmp", "programs", "flatpaks", "root/usr/local/share/ca-certificates", "root/usr/sbin"})
            fs::create_directories(folder_ / made);
        settings_.home = home_;
        settings_.helper = ourHelper;
        settings_.systemRoots.file = folder_ / "roots.pem";
        settings_.temporaryFolder = folder_ / "tmp";
        settings_.pkexec = folder_ / "pkexec";
        settings_.record = folder_ / "data" / "ca-trust.txt";
        // No Chromium installed, unless a test installs one here.
        settings_.chromium = {{folder_ / "programs"}, {folder_ / "flatpaks"}};
        // A Debian root for remove() to look for this user's file in.
        settings_.systemRoot = folder_ / "root";
        executable(folder_ / "root/usr/sbin/update-ca-certificates", "#!/bin/sh\n");
        EXPECT_TRUE(files::replaceAtomically(settings_.systemRoots.file, ""));
        pkexecInstalling();
    }

    static void executable(const fs::path& file, const std::string& script) {
        std::ofstream(file) << script;
        fs::permissions(file, fs::perms::owner_all);
    }
    // A pkexec that lets the administrator in: it runs the helper's check on the file and, when
    // the check accepts it, adds it to the roots OpenSSL reads here; the removal it only records.
    void pkexecInstalling() {
        pkexec("[ \"$1\" = '" + std::string(ourHelper) + "' ] || exit 99\n[ \"$2\" = --remove ] && exit 0\n" +
               "'" + MSCAN_TRUST_CHECK_TOOL + "' \"$2\" || exit $?\ncat \"$2\" >> '" +
               settings_.systemRoots.file.string() + "'\n");
    }
    // A pkexec whose every run is recorded in "pkexec.log", then does `body`.
    void pkexec(const std::string& body) {
        executable(settings_.pkexec,
                   "#!/bin/sh\necho \"$@\" >> '" + (folder_ / "pkexec.log").string() + "'\n" + body);
    }
    std::vector<std::string> pkexecRuns() const {
        return text::split(testFile::text(folder_ / "pkexec.log").value_or(""), "\n", true);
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
    // Another Firefox profile, in the XDG folder of newer releases.
    NssDatabase newFirefoxProfile() {
        auto base = home_ / ".config/mozilla/firefox";
        fs::create_directories(base);
        std::ofstream(base / "profiles.ini") << "[Profile0]\nName=new\nPath=y1.new\n";
        return database(base / "y1.new");
    }

    std::string nickname() const { return certutilListing::nickname(ca_.get()); }
    // Whether certutil itself lists our CA alone under its nickname in `database`, trusted "C,,".
    bool holdsOurCa(const NssDatabase& database) const {
        auto pem = process::run(certutil, {"-L", "-d", database.spec(), "-n", nickname(), "-a"}).output;
        ossl::Unique<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        ossl::Unique<X509> first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        ossl::Unique<X509> second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        auto table = process::run(certutil, {"-L", "-d", database.spec()}).output;
        return first && !second && X509_cmp(first.get(), ca_.get()) == 0 &&
               std::regex_search(table, std::regex(nickname() + " +C,, "));
    }
    // Whether `database` holds any certificate under our CA's name.
    bool holdsOurName(const NssDatabase& database) const {
        return process::run(certutil, {"-L", "-d", database.spec(), "-n", nickname()}).exitStatus == 0;
    }
    // Another CA of our shape and name, made anew.
    ossl::Unique<X509> anotherCa(const std::string& name) const {
        return testing::load(
            testing::makeCa(folder_, name, {.commonName = "MERIVANTIS Scan - Лаптоп\\+Анна"}));
    }
    void installChromium(const std::string& executableName) {
        executable(folder_ / "programs" / executableName, "#!/bin/sh\n");
    }

    LinuxTrustStore store() const { return LinuxTrustStore(settings_); }
    Trust trust() const { return store().trust(leaf_.get(), ca_.get()); }
    TrustRecord record() const { return TrustRecord::load(settings_.record); }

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
    EXPECT_EQ(trust(), Trust::untrusted);

    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;
    EXPECT_EQ(added.text, "");
    EXPECT_EQ(added.browsers, Browsers::all);
    EXPECT_TRUE(added.systemStore);
    EXPECT_TRUE(added.restart.empty());
    for (const auto& database : {chromium, profiles[0], profiles[1]})
        EXPECT_TRUE(holdsOurCa(database)) << database.spec();
    EXPECT_FALSE(fs::exists(profiles[0].folder.parent_path() / "x2.unused/cert9.db"));
    ASSERT_EQ(pkexecRuns().size(), 1u);
    EXPECT_THAT(pkexecRuns()[0],
                ::testing::MatchesRegex(std::string(ourHelper) + " " + (folder_ / "tmp").string() +
                                        "/merivantis-scan-trust-.*/ca.pem"));
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp")); // the CA's file goes with the call
    EXPECT_EQ(trust(), Trust::trusted);
    EXPECT_EQ(record().ca, certutilListing::sha256(ca_.get()));
    EXPECT_EQ(record().systemStore, 0);
    EXPECT_EQ(record().databases,
              (std::vector<std::string>{chromium.spec(), profiles[0].spec(), profiles[1].spec()}));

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

// The trust step as starts make it, over this store, where no administrator can be asked: asked
// once, told that the browsers will reach the program, then silent.
TEST_F(LinuxTrustStoreTest, TheTrustStepAsksOnceAndTheNextStartsAreSilent) {
    auto profiles = firefox();
    pkexec(noAuthorityScript);
    testing::FakeAlerts alerts; // "Продължи"
    Log log(folder_ / "log");
    LocalCert::Identity identity{key_, leaf_};
    auto start = [&] {
        auto trusting = store();
        return CaTrust::ensure(trusting, alerts, identity, ca_.get(), log, {6, 1ms});
    };
    EXPECT_TRUE(start());
    EXPECT_EQ(testing::logMessages(log.file()),
              (std::vector<std::string>{
                  "Сертификатът за връзка с браузъра не е доверен на този компютър - питане за добавяне.",
                  "Отметката \"доверено\" не е сложена, код 5: " + noAgentText + browsersDone,
                  "Сертификатът е доверен в браузърите, но не и в системното хранилище."}));
    for (const auto& database : profiles)
        EXPECT_TRUE(holdsOurCa(database)) << database.spec();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message,
              "Сертификатът е добавен в браузърите и те ще намират MERIVANTIS Scan for Mac "
              "TEST.");
    EXPECT_FALSE(alerts.shown[1].warning);

    EXPECT_TRUE(start());
    EXPECT_TRUE(start());
    EXPECT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(testing::logMessages(log.file()).size(), 3u);
    EXPECT_EQ(pkexecRuns().size(), 1u);
}

// Chromium's database is made, empty and as only its owner may enter it, where Chromium will look
// and has none: when no browser has a database at all, and beside Firefox's when Chromium or a
// browser built on it is installed. A newer database of Chromium's own is written instead.
struct ChromiumCase {
    const char* name;
    void (*setUp)(LinuxTrustStoreTest&);
    bool made;
};
void PrintTo(const ChromiumCase& c, std::ostream* out) {
    *out << c.name;
}

class ChromiumsDatabase : public LinuxTrustStoreTest, public ::testing::WithParamInterface<ChromiumCase> {
public:
    using LinuxTrustStoreTest::database;
    using LinuxTrustStoreTest::firefox;
    using LinuxTrustStoreTest::installChromium;
    fs::path flatpaks() const { return folder_ / "flatpaks"; }
    NssDatabase newerChromium() { return database(home_ / ".local/share/pki/nssdb"); }
    // A session whose XDG data folder is not the default one.
    fs::path ownDataHome() { return settings_.dataHome = folder_ / "xdg-data"; }
};

TEST_P(ChromiumsDatabase, IsMadeWhereChromiumWillNeedIt) {
    GetParam().setUp(*this);
    const NssDatabase made{home_ / ".pki/nssdb", true};
    EXPECT_EQ(trust(), Trust::untrusted);
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;
    EXPECT_EQ(fs::exists(made.folder / "cert9.db"), GetParam().made);
    if (GetParam().made) {
        EXPECT_EQ(fs::status(made.folder).permissions(), fs::perms::owner_all);
        EXPECT_TRUE(holdsOurCa(made));
    }
    const fs::path dataHome = settings_.dataHome.empty() ? home_ / ".local/share" : settings_.dataHome;
    for (const auto& database : nssDatabases::find({home_, dataHome, home_ / ".config"}))
        EXPECT_TRUE(holdsOurCa(database)) << database.spec();
    EXPECT_EQ(trust(), Trust::trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, ChromiumsDatabase,
    ::testing::Values(
        ChromiumCase{"NoBrowserHasADatabase", [](LinuxTrustStoreTest&) {}, true},
        ChromiumCase{"FirefoxAlone",
                     [](LinuxTrustStoreTest& t) { static_cast<ChromiumsDatabase&>(t).firefox(); }, false},
        ChromiumCase{"FirefoxAndDebiansChromium",
                     [](LinuxTrustStoreTest& t) {
                         auto& test = static_cast<ChromiumsDatabase&>(t);
                         test.firefox();
                         test.installChromium("chromium");
                     },
                     true},
        ChromiumCase{"FirefoxAndGoogleChrome",
                     [](LinuxTrustStoreTest& t) {
                         auto& test = static_cast<ChromiumsDatabase&>(t);
                         test.firefox();
                         test.installChromium("google-chrome-stable");
                     },
                     true},
        ChromiumCase{"FirefoxAndBraveAsAFlatpak",
                     [](LinuxTrustStoreTest& t) {
                         auto& test = static_cast<ChromiumsDatabase&>(t);
                         test.firefox();
                         fs::create_directories(test.flatpaks() / "com.brave.Browser");
                     },
                     true},
        ChromiumCase{"ChromiumKeepsItsNewerDatabase",
                     [](LinuxTrustStoreTest& t) {
                         auto& test = static_cast<ChromiumsDatabase&>(t);
                         test.installChromium("chromium");
                         test.newerChromium();
                     },
                     false},
        ChromiumCase{"ChromiumKeepsItsDatabaseInTheXdgDataFolder",
                     [](LinuxTrustStoreTest& t) {
                         auto& test = static_cast<ChromiumsDatabase&>(t);
                         test.installChromium("chromium");
                         test.database(test.ownDataHome() / "pki/nssdb");
                     },
                     false},
        ChromiumCase{"ChromiumKeepsItsNewerDatabaseWhereverTheXdgDataFolderIs",
                     [](LinuxTrustStoreTest& t) {
                         auto& test = static_cast<ChromiumsDatabase&>(t);
                         test.installChromium("chromium");
                         test.ownDataHome();
                         test.newerChromium();
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the browsers hold is what counts: the machine's store has no say, and another CA of the
// same name is not ours (nor is it left beside ours once ours goes in).
TEST_F(LinuxTrustStoreTest, TrustIsThisVeryCertificateInEveryDatabaseWhateverTheSystemStoreSays) {
    auto chromium = database(home_ / ".pki/nssdb");
    pkexec("exit 0\n"); // claims success, installs nothing
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0);
    EXPECT_FALSE(added.systemStore) << "OpenSSL does not know the CA";
    EXPECT_TRUE(holdsOurCa(chromium));
    EXPECT_EQ(trust(), Trust::trusted);

    auto other = database(home_ / ".local/share/pki/nssdb");
    auto otherCa = anotherCa("other");
    runCertutil({"-A", "-d", other.spec(), "-t", "C,,", "-n", nickname(), "-a", "-i",
                 (folder_ / "other.pem").string()});
    EXPECT_NE(trust(), Trust::trusted);
    EXPECT_EQ(store().add(ca_.get()).status, 0);
    EXPECT_TRUE(holdsOurCa(other)) << "the other CA of our name is gone";
    EXPECT_EQ(trust(), Trust::trusted);
}

// The machine's store is asked for once per CA, whatever it answered; a database the CA went into
// and lost brings the question back, one it never went into is written unasked, and a CA made
// anew is asked for again.
TEST_F(LinuxTrustStoreTest, TheSystemStoreIsAskedOncePerCa) {
    auto chromium = database(home_ / ".pki/nssdb");
    pkexec(noAgentScript);
    EXPECT_EQ(store().add(ca_.get()).status, 5);
    EXPECT_EQ(record().systemStore, 5);
    EXPECT_EQ(trust(), Trust::trusted);

    auto profile = newFirefoxProfile();
    EXPECT_EQ(trust(), Trust::newDatabases) << "a new Firefox profile";
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;
    EXPECT_FALSE(added.systemStore);
    EXPECT_TRUE(holdsOurCa(profile));
    EXPECT_EQ(pkexecRuns().size(), 1u);

    runCertutil({"-D", "-d", chromium.spec(), "-n", nickname()});
    EXPECT_EQ(trust(), Trust::untrusted) << "taken out by the user";
    EXPECT_EQ(store().add(ca_.get()).status, 0);
    EXPECT_TRUE(holdsOurCa(chromium));
    EXPECT_EQ(pkexecRuns().size(), 1u);

    auto renewed = anotherCa("renewed");
    EXPECT_EQ(store().trust(leaf_.get(), renewed.get()), Trust::untrusted);
    EXPECT_EQ(store().add(renewed.get()).status, 5);
    EXPECT_EQ(pkexecRuns().size(), 2u);
    EXPECT_EQ(record().ca, certutilListing::sha256(renewed.get()));
}

struct PkexecRefusal {
    const char* name;
    std::string script;
    int status;
    std::string text;
};
void PrintTo(const PkexecRefusal& c, std::ostream* out) {
    *out << c.name;
}

class LinuxTrustStorePkexec : public LinuxTrustStoreTest,
                              public ::testing::WithParamInterface<PkexecRefusal> {};

TEST_P(LinuxTrustStorePkexec, TheBrowsersDatabasesAreWrittenAllTheSame) {
    auto chromium = database(home_ / ".pki/nssdb");
    pkexec(GetParam().script);
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, GetParam().status);
    EXPECT_EQ(added.text, GetParam().text);
    EXPECT_EQ(added.browsers, Browsers::all);
    EXPECT_FALSE(added.systemStore);
    EXPECT_TRUE(holdsOurCa(chromium));
    EXPECT_EQ(record().systemStore, GetParam().status);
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
        PkexecRefusal{"NoAgent", noAgentScript, 5, noAgentText + browsersDone},
        PkexecRefusal{"NoPolkitDaemon", noAuthorityScript, 5, noAgentText + browsersDone},
        PkexecRefusal{"HelperFailed",
                      "echo 'update-ca-certificates завърши с код 1: read-only' >&2\nexit 3\n", 6,
                      "Системното хранилище не прие сертификата: update-ca-certificates завърши с код 1: "
                      "read-only."}),
    [](const auto& info) { return std::string(info.param.name); });

// The real pkexec, with the helper's check alone behind it (it writes nothing if pkexec lets it
// run): what it says where no polkit daemon runs is read as "no one can be asked".
TEST_F(LinuxTrustStoreTest, TheRealPkexecWithoutPolkitIsNoAgent) {
    constexpr const char* realPkexec = "/usr/bin/pkexec";
    if (::access(realPkexec, X_OK) != 0)
        GTEST_SKIP() << "no " << realPkexec << " (scripts/deps installs pkexec)";
    auto said = process::run(realPkexec, {MSCAN_TRUST_CHECK_TOOL, "/dev/null"});
    if (said.output.find("Error getting authority") == std::string::npos)
        GTEST_SKIP() << "polkit answers here: " << said.exitStatus << " " << said.output;
    EXPECT_EQ(said.exitStatus, 127);
    EXPECT_EQ(pkexecStatus::failure(said.exitStatus, said.output), TrustFailure::noAgent);

    database(home_ / ".pki/nssdb");
    settings_.pkexec = realPkexec;
    settings_.helper = MSCAN_TRUST_CHECK_TOOL;
    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 5) << added.text;
    EXPECT_EQ(added.browsers, Browsers::all);
}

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
    EXPECT_EQ(added.browsers, Browsers::none);
    EXPECT_TRUE(added.systemStore);
    EXPECT_EQ(pkexecRuns().size(), 1u);
    EXPECT_EQ(trust(), Trust::untrusted);
}

TEST_F(LinuxTrustStoreTest, ADatabaseThatFailsIsNamedAndTheOthersAreWritten) {
    auto chromium = database(home_ / ".pki/nssdb");
    // A Firefox profile protected by a password: certutil cannot write it without one.
    auto base = home_ / ".mozilla/firefox";
    fs::create_directories(base / "locked");
    std::ofstream(base / "profiles.ini") << "[Profile0]\nPath=locked\n";
    std::ofstream(folder_ / "password") << "secret-1234\n";
    runCertutil({"-N", "-d", "sql:" + (base / "locked").string(), "-f", (folder_ / "password").string()});
    pkexec(noAgentScript);

    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 2);
    EXPECT_EQ(added.browsers, Browsers::some);
    EXPECT_THAT(added.text,
                ::testing::StartsWith("certutil не успя да добави сертификата в базата данни sql:" +
                                      (base / "locked").string() + ": "));
    EXPECT_THAT(added.text, HasSubstr("SEC_ERROR_BAD_PASSWORD"));
    EXPECT_THAT(added.text,
                HasSubstr(" " + noAgentText + " Сертификатът не е добавен в системното хранилище."));
    EXPECT_TRUE(holdsOurCa(chromium));
    // Not yet written, so at the next start it is tried again without a question.
    EXPECT_EQ(trust(), Trust::newDatabases);
}

// Browsers of this user that run while their databases take the CA must start again to see it; a
// browser of another home reads other databases.
TEST_F(LinuxTrustStoreTest, OpenBrowsersAreNamedToStartAgain) {
    for (const char* browser : {testing::chromium, testing::firefox})
        if (::access(browser, X_OK) != 0) GTEST_SKIP() << "no " << browser << " (scripts/deps installs it)";
    database(home_ / ".pki/nssdb");
    const fs::path profile = home_ / "firefox-profile";
    ASSERT_EQ(testing::makeFirefoxProfile(home_, "open", profile), "");
    testing::BrowserProcess chromium(
        testing::chromium,
        [&] {
            auto arguments = testing::headlessChromiumArguments(folder_ / "chromium");
            arguments.push_back("about:blank");
            return arguments;
        }(),
        home_, folder_ / "chromium.out");
    testing::BrowserProcess firefox(testing::firefox,
                                    testing::headlessFirefoxArguments(profile, "about:blank"), home_,
                                    folder_ / "firefox.out");
    ASSERT_TRUE(chromium.runs("/usr/lib/chromium/chromium", 20s));
    ASSERT_TRUE(firefox.runs(testing::firefoxProgram, 20s));

    // Another user's home, with a database of its own to write.
    auto elsewhere = settings_;
    elsewhere.home = folder_ / "other-home";
    elsewhere.record = folder_ / "other-record.txt";
    database(elsewhere.home / ".pki/nssdb");
    EXPECT_TRUE(LinuxTrustStore(elsewhere).add(ca_.get()).restart.empty());

    auto added = store().add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;
    auto restart = added.restart;
    std::sort(restart.begin(), restart.end());
    EXPECT_THAT(restart, ElementsAre("Chromium", "Firefox"));
    // Nothing written, nothing to start again.
    EXPECT_TRUE(store().add(ca_.get()).restart.empty());
}

// The program's removal: every certificate of our CA's name leaves the browsers' databases (older
// CAs of this computer too), the record goes, and the machine's store is asked only when it holds
// this user's file.
TEST_F(LinuxTrustStoreTest, RemoveTakesTheCaOutOfEveryDatabase) {
    auto chromium = database(home_ / ".pki/nssdb");
    auto profiles = firefox();
    auto older = anotherCa("older");
    runCertutil({"-A", "-d", chromium.spec(), "-t", "C,,", "-n", nickname(), "-a", "-i",
                 (folder_ / "older.pem").string()});
    pkexec("exit 0\n");
    ASSERT_EQ(store().add(ca_.get()).status, 0);
    ASSERT_TRUE(fs::exists(settings_.record));

    auto removed = store().remove(ca_.get());
    EXPECT_EQ(removed.status, 0) << removed.text;
    for (const auto& database : {chromium, profiles[0], profiles[1]})
        EXPECT_FALSE(holdsOurName(database)) << database.spec();
    EXPECT_FALSE(fs::exists(settings_.record));
    EXPECT_EQ(pkexecRuns().size(), 1u) << "the machine's store holds no file of ours";

    // This user's file in the machine's store: one authorisation, here refused.
    std::ofstream(systemAnchor::fileFor(settings_.systemRoot, ::getuid())) << pemOf(ca_.get());
    pkexec(noAgentScript);
    removed = store().remove(ca_.get());
    EXPECT_EQ(removed.status, 5);
    EXPECT_EQ(removed.text, noAgentText + " Сертификатът остава в системното хранилище.");
    ASSERT_EQ(pkexecRuns().size(), 2u);
    EXPECT_EQ(pkexecRuns()[1], std::string(ourHelper) + " --remove");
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

// Two users of one computer, each with an agent of their own, trust their CAs one after the
// other: both files stay in the machine's store, and neither agent asks again. pkexec is played
// as it runs the helper for a user the administrator let in: as root, in an environment of its
// own with PKEXEC_UID; the real helper writes this run's private copy of the store
// (tls_system_store_tests runs these cases in a mount namespace of their own, private_roots.sh).
class SystemStoreOfTwoUsers : public LinuxTrustStoreTest {
protected:
    void SetUp() override {
        if (!std::getenv("MSCAN_PRIVATE_ROOTS"))
            GTEST_SKIP() << "runs in tls_system_store_tests, on a private copy of the machine's store";
        if (::geteuid() != 0) GTEST_SKIP() << "the helper must run as root, as pkexec runs it";
        LinuxTrustStoreTest::SetUp();
    }
    LinuxTrustSettings user(uid_t uid) {
        LinuxTrustSettings settings;
        const fs::path own = folder_ / ("user-" + std::to_string(uid));
        fs::create_directories(own);
        settings.home = own / "home";
        settings.record = own / "ca-trust.txt";
        settings.temporaryFolder = folder_ / "tmp";
        settings.chromium = settings_.chromium;
        settings.helper = MSCAN_TRUST_HELPER;
        settings.pkexec = own / "pkexec";
        executable(settings.pkexec, "#!/bin/sh\n[ \"$1\" = '" + std::string(MSCAN_TRUST_HELPER) +
                                        "' ] || exit 99\nexec env -i PKEXEC_UID=" + std::to_string(uid) +
                                        " PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$@\"\n");
        database(settings.home / ".pki/nssdb");
        return settings;
    }
};

TEST_F(SystemStoreOfTwoUsers, BothFilesStayAndNeitherAgentAsksAgain) {
    auto first = user(61001);
    auto second = user(61002);
    auto secondCa = anotherCa("second");
    auto secondLeaf = testing::load(testing::makeLeaf(folder_, "second", "second-leaf"));

    auto added = LinuxTrustStore(first).add(ca_.get());
    EXPECT_EQ(added.status, 0) << added.text;
    EXPECT_TRUE(added.systemStore);
    added = LinuxTrustStore(second).add(secondCa.get());
    EXPECT_EQ(added.status, 0) << added.text;
    EXPECT_TRUE(added.systemStore);

    for (uid_t uid : {61001u, 61002u})
        EXPECT_TRUE(systemAnchor::holds("/", uid)) << uid;
    EXPECT_TRUE(chainVerify::isRoot(ca_.get(), {}));
    EXPECT_TRUE(chainVerify::isRoot(secondCa.get(), {}));

    Log log(folder_ / "log");
    testing::FakeAlerts alerts;
    auto firstStore = LinuxTrustStore(first);
    auto secondStore = LinuxTrustStore(second);
    EXPECT_TRUE(CaTrust::ensure(firstStore, alerts, {key_, leaf_}, ca_.get(), log));
    EXPECT_TRUE(CaTrust::ensure(secondStore, alerts, {nullptr, std::move(secondLeaf)}, secondCa.get(), log));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(testing::logMessages(log.file()).empty());

    // The first user's removal (the helper's second form) leaves the second user's file.
    auto removed = process::run(first.pkexec, {MSCAN_TRUST_HELPER, "--remove"});
    EXPECT_EQ(removed.exitStatus, 0) << removed.output;
    EXPECT_FALSE(systemAnchor::holds("/", 61001));
    EXPECT_TRUE(systemAnchor::holds("/", 61002));
    EXPECT_FALSE(chainVerify::isRoot(ca_.get(), {}));
    EXPECT_TRUE(chainVerify::isRoot(secondCa.get(), {}));
}

} // namespace
} // namespace mscan
