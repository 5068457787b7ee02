// LocalCert after what users meet: a disk that fills up during the first start, and files left
// empty, damaged or mismatched. Each time the next start has to make a working identity without
// anybody removing a file by hand.
#include "base/concurrent_pool.h"
#include "server/server.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/in_place.h"
#include "tests/server/listeners/support.h"
#include "tests/tls/local_cert_fixture.h"
#include "tests/tls/test_certificates.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace mscan::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::set<std::string> completeDirectory = {
    "ca.key", "ca.pem", "ca.srl", "ca.cnf", "leaf.cnf", "localhost.pem", "localhost.p12", "localhost.p12.pw"};

constexpr const char* newCaLine = "Сертификат: създава се CA за този компютър.";
constexpr const char* issueLine = "Сертификат: издава се нов за localhost (800 дни).";
constexpr const char* brokenCaLine = "Сертификат: ca.key и ca.pem не образуват годен CA.";
constexpr const char* foreignLeafLine = "Сертификат: localhost.pem не е подписан от CA в ca.pem.";
constexpr const char* unpairedLeafLine = "Сертификат: localhost.pem не отговаря на ключа в localhost.p12.";

// Files of `dir` that a reader would stumble over: empty ones, and the temporary names of
// unfinished writes (they begin with ".").
std::vector<std::string> strayFiles(const fs::path& dir) {
    std::vector<std::string> stray;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".") || fs::file_size(entry.path()) == 0) stray.push_back(name);
    }
    return stray;
}

// What a browser would see: the chain on disk verifies for localhost, the CA's key is the one its
// certificate names, and what was loaded is what is on disk.
void expectWorkingIdentity(const LocalCert::Loaded& loaded, const fs::path& dir) {
    auto file = [&](const char* name) { return (dir / name).string(); };
    EXPECT_THAT(runOpenssl({"verify", "-CAfile", file("ca.pem"), "-verify_hostname", "localhost", "-purpose",
                            "sslserver", file("localhost.pem")}),
                HasSubstr(": OK"));
    EXPECT_EQ(runOpenssl({"pkey", "-in", file("ca.key"), "-pubout"}),
              runOpenssl({"x509", "-in", file("ca.pem"), "-noout", "-pubkey"}));
    ASSERT_TRUE(loaded.ca && loaded.identity.certificate && loaded.secIdentity.key);
    EXPECT_TRUE(sameCertificate(loaded.ca.get(), LocalCert::certificate(file("ca.pem")).get()));
    EXPECT_TRUE(sameCertificate(loaded.identity.certificate.get(),
                                LocalCert::certificate(file("localhost.pem")).get()));
    ASSERT_EQ(loaded.secIdentity.chain.size(), 2u);
    EXPECT_TRUE(sameCertificate(loaded.secIdentity.chain[1].get(), loaded.ca.get()));
}

// The identity served by the real service, as openssl s_client checks it against "ca.pem".
void expectHandshakeVerifies(const LocalCert::Loaded& loaded, const fs::path& dir) {
    TempDir logDir("localcert-serve");
    Log log(logDir.path() / "log");
    ConcurrentPool pool;
    auto server = std::make_shared<Server>(TlsIdentity{loaded.secIdentity.key, loaded.secIdentity.chain}, log,
                                           std::make_shared<NoScanner>(), pool);
    auto port = freePort();
    ASSERT_TRUE(server->start({port}));
    auto client =
        process::run("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                          "-servername", "localhost", "-CAfile", (dir / "ca.pem").string(),
                                          "-verify_hostname", "localhost", "-verify_return_error"});
    EXPECT_EQ(client.exitStatus, 0) << client.output;
    EXPECT_THAT(client.output, HasSubstr("Verify return code: 0 (ok)"));
    server->stop();
}

// --- files found damaged at start ---

class DamagedFiles;

struct DamageCase {
    const char* name;
    std::function<void(DamagedFiles&)> damage;
    std::vector<std::string> lines; // what the next start logs
    bool newCa;                     // "ca.pem" is replaced
};

inline void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedFiles : public LocalCertTest, public ::testing::WithParamInterface<DamageCase> {
public:
    void overwrite(const char* name, const std::string& text) {
        ASSERT_TRUE(files::replaceAtomically(setup_.dir / name, text, 0600));
    }
    void truncate(const char* name) { overwrite(name, ""); }
    void remove(const char* name) { fs::remove(setup_.dir / name); }
    // Another CA's certificate, and its key, as made elsewhere.
    std::pair<std::string, std::string> anotherCa() {
        auto pem = makeCa(root_, "other-ca");
        return {testFile::text(pem).value(), testFile::text(root_ / "other-ca.key").value()};
    }
    // The bundle and password of this issuance, put back after a later one.
    void bringBackAnEarlierBundle() {
        auto bundle = content("localhost.p12"), password = content("localhost.p12.pw");
        remove("localhost.p12");
        LocalCert::ensure(*log_, setup_);
        overwrite("localhost.p12", bundle);
        overwrite("localhost.p12.pw", password);
    }
};

const char* const garbage = "-----BEGIN CERTIFICATE-----\nnot*base64!\n-----END CERTIFICATE-----\n";

// clang-format off
const DamageCase damageCases[] = {
    {"EmptyCaKey", [](DamagedFiles& t) { t.truncate("ca.key"); }, {brokenCaLine, newCaLine, issueLine}, true},
    {"GarbageCaKey", [](DamagedFiles& t) { t.overwrite("ca.key", "not a key\n"); },
     {brokenCaLine, newCaLine, issueLine}, true},
    {"EmptyCaPem", [](DamagedFiles& t) { t.truncate("ca.pem"); }, {brokenCaLine, newCaLine, issueLine}, true},
    {"GarbageCaPem", [](DamagedFiles& t) { t.overwrite("ca.pem", garbage); },
     {brokenCaLine, newCaLine, issueLine}, true},
    {"CaPemOfAnotherCaBesideOurKey", [](DamagedFiles& t) { t.overwrite("ca.pem", t.anotherCa().first); },
     {brokenCaLine, newCaLine, issueLine}, true},
    {"AnotherCaBesideOurLocalhostCertificate",
     [](DamagedFiles& t) {
         auto [pem, key] = t.anotherCa();
         t.overwrite("ca.pem", pem);
         t.overwrite("ca.key", key);
     },
     {foreignLeafLine, issueLine}, false},
    {"EmptyLocalhostPem", [](DamagedFiles& t) { t.truncate("localhost.pem"); }, {issueLine}, false},
    {"GarbageLocalhostPem", [](DamagedFiles& t) { t.overwrite("localhost.pem", garbage); }, {issueLine}, false},
    {"EmptyBundle", [](DamagedFiles& t) { t.truncate("localhost.p12"); }, {issueLine}, false},
    {"GarbageBundle", [](DamagedFiles& t) { t.overwrite("localhost.p12", "not a bundle"); }, {issueLine}, false},
    {"EmptyPasswordFile", [](DamagedFiles& t) { t.truncate("localhost.p12.pw"); }, {issueLine}, false},
    {"BundleOfAnEarlierIssuance", [](DamagedFiles& t) { t.bringBackAnEarlierBundle(); },
     {unpairedLeafLine, issueLine}, false},
    {"EmptySerialWhenACertificateIsDue",
     [](DamagedFiles& t) {
         t.truncate("ca.srl");
         t.remove("localhost.p12");
     },
     {issueLine}, false},
    {"LeftoversOfAStartThatWasKilled",
     [](DamagedFiles& t) {
         for (const char* name : {".ca.key.Ab12Cd", ".localhost.p12.x9Y8z7", ".ca.srl.QQQQQQ", "localhost.key",
                                  "localhost.csr"})
             t.overwrite(name, "half");
     },
     {}, false},
};
// clang-format on

TEST_P(DamagedFiles, AreMadeAnewAtTheNextStart) {
    LocalCert::ensure(*log_, setup_);
    GetParam().damage(*this);
    auto caBefore = content("ca.pem");
    auto linesBefore = logLines(*log_).size();

    auto loaded = LocalCert::ensure(*log_, setup_);

    auto lines = logLines(*log_);
    EXPECT_THAT(std::vector(lines.begin() + static_cast<long>(linesBefore), lines.end()),
                ElementsAreArray(GetParam().lines));
    EXPECT_EQ(content("ca.pem") != caBefore, GetParam().newCa);
    EXPECT_EQ(entries(), completeDirectory);
    EXPECT_THAT(strayFiles(setup_.dir), ::testing::IsEmpty());
    expectWorkingIdentity(loaded, setup_.dir);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFiles, ::testing::ValuesIn(damageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- something other than a file in a file's place ---

using inPlace::What;

struct InPlaceCase {
    const char* name;
    std::vector<const char*> damaged; // in the order the folder's files are looked at
    What what;
    std::vector<std::string> lines; // what the next start logs after the set-aside lines
    bool newCa;
    const char* missing = nullptr; // a file also removed, so that the step that makes it runs
};

inline void PrintTo(const InPlaceCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<const char*> everyFile = {"ca.key",   "ca.pem",        "ca.cnf",        "ca.srl",
                                            "leaf.cnf", "localhost.pem", "localhost.p12", "localhost.p12.pw"};

// clang-format off
const InPlaceCase inPlaceCases[] = {
    // No rename goes over a folder: without the set-aside every start failed at the new certificate.
    {"LocalhostPemIsAFolder", {"localhost.pem"}, What::folder, {issueLine}, false},
    // Without O_NONBLOCK the issuance waited in its open for good.
    {"SerialIsAFifoWhenACertificateIsDue", {"ca.srl"}, What::fifo, {issueLine}, false, "localhost.p12"},
    {"PasswordIsAFifo", {"localhost.p12.pw"}, What::fifo, {issueLine}, false},
    {"BundleIsALinkToDevZero", {"localhost.p12"}, What::devZeroLink, {issueLine}, false},
    {"CaKeyIsALinkToAnotherFile", {"ca.key"}, What::foreignLink, {newCaLine, issueLine}, true},
    {"CaPemIsSparse200MB", {"ca.pem"}, What::sparse200MB, {newCaLine, issueLine}, true},
    // The configurations are written anew by the steps that hand them to the tool.
    {"ConfigurationsAreFolders", {"ca.cnf", "leaf.cnf"}, What::folder, {newCaLine, issueLine}, true, "ca.key"},
    {"EveryFileIsAFifo", everyFile, What::fifo, {newCaLine, issueLine}, true},
    {"EveryFileIsAFolder", everyFile, What::folder, {newCaLine, issueLine}, true},
    {"EveryFileIsALinkToDevZero", everyFile, What::devZeroLink, {newCaLine, issueLine}, true},
    {"EveryFileIsALinkToAnotherFile", everyFile, What::foreignLink, {newCaLine, issueLine}, true},
    {"EveryFileIsSparse200MB", everyFile, What::sparse200MB, {newCaLine, issueLine}, true},
};
// clang-format on

class FileInPlace : public LocalCertTest, public ::testing::WithParamInterface<InPlaceCase> {};

// Each is set aside beside its place, with its line; then the start makes what is missing, as it
// would without them, and nothing opens what stood there.
TEST_P(FileInPlace, IsSetAsideAndMadeAnew) {
    const auto& c = GetParam();
    LocalCert::ensure(*log_, setup_);
    for (const char* name : c.damaged)
        inPlace::put(c.what, setup_.dir / name);
    if (c.missing) fs::remove(setup_.dir / c.missing);
    auto caBefore = content("ca.pem");
    auto linesBefore = logLines(*log_).size();

    auto loaded = LocalCert::ensure(*log_, setup_);

    std::vector<::testing::Matcher<std::string>> expected;
    for (const char* name : c.damaged)
        expected.push_back(::testing::AllOf(
            ::testing::StartsWith("На мястото на " + file(name) + " имаше " + inPlace::inLog(c.what)),
            HasSubstr(": преместено в " + std::string(name) + ".damaged-")));
    for (const auto& line : c.lines)
        expected.push_back(line);
    auto lines = logLines(*log_);
    EXPECT_THAT(std::vector(lines.begin() + static_cast<long>(linesBefore), lines.end()),
                ElementsAreArray(expected));
    EXPECT_EQ(content("ca.pem") != caBefore, c.newCa);
    std::set<std::string> kept, asides;
    for (const auto& name : entries())
        (name.find(".damaged-") != std::string::npos ? asides : kept).insert(name);
    EXPECT_EQ(kept, completeDirectory);
    EXPECT_EQ(asides.size(), c.damaged.size());
    for (const char* name : c.damaged)
        EXPECT_TRUE(inPlace::foreignUntouched(c.what, setup_.dir / name)) << name;
    expectWorkingIdentity(loaded, setup_.dir);
}

INSTANTIATE_TEST_SUITE_P(Files, FileInPlace, ::testing::ValuesIn(inPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder's own place: a file, a FIFO or a link to a device there is set aside, and the folder
// is made as at a first start.
TEST_F(LocalCertTest, WhatStandsInTheFoldersPlaceIsSetAside) {
    for (What what : {What::sparse200MB, What::fifo, What::devZeroLink}) {
        fs::remove_all(setup_.dir.parent_path());
        fs::create_directories(setup_.dir.parent_path());
        inPlace::put(what, setup_.dir, true);
        auto linesBefore = logLines(*log_).size();

        auto loaded = LocalCert::ensure(*log_, setup_);

        auto lines = logLines(*log_);
        ASSERT_EQ(lines.size(), linesBefore + 3) << inPlace::caseName(what);
        EXPECT_THAT(lines[linesBefore],
                    ::testing::StartsWith("На мястото на " + setup_.dir.string() + " имаше " +
                                          inPlace::inLog(what, true) + ": преместено в tls.damaged-"));
        EXPECT_EQ(lines[linesBefore + 1], newCaLine);
        EXPECT_EQ(entries(), completeDirectory);
        expectWorkingIdentity(loaded, setup_.dir);
    }
}

// This test again, in a child process with `variable`=`value` in its environment, started through
// `launcher` when one is given (the executable and the test filter become its last arguments).
process::Result rerunInChild(const char* variable, const std::string& value,
                             std::vector<std::string> launcher = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    launcher.push_back(fs::read_symlink("/proc/self/exe").string());
    launcher.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    process::Options options;
    options.environment[variable] = value;
    return process::run(launcher.front(), std::vector(launcher.begin() + 1, launcher.end()), options);
}

// --- a start killed while the tool runs ---

constexpr const char* killVariable = "MSCAN_TEST_KILLED_DIR";

// A wrapper around the real tool that kills the process running it (SIGKILL, as a shutdown or the
// out-of-memory killer would) once its `run`-th run has written its files.
fs::path killingTool(const fs::path& folder, int run) {
    auto script = folder / "openssl-killing";
    auto count = (folder / "runs").string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << "n=$(($(cat '" << count << "' 2>/dev/null || echo 0) + 1))\n"
                          << "echo $n > '" << count << "'\n"
                          << "/usr/bin/openssl \"$@\"\n"
                          << "status=$?\n"
                          << "[ $n = " << run << " ] && kill -9 $PPID\n"
                          << "exit $status\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

LocalCert::Setup setupIn(const fs::path& dir) {
    LocalCert::Setup setup;
    setup.dir = dir;
    setup.computerName = [] { return std::optional<std::string>("Тест"); };
    return setup;
}

class KilledStart : public ::testing::TestWithParam<int> {};

TEST_P(KilledStart, LeavesNothingTheNextStartTripsOver) {
    if (const char* folder = std::getenv(killVariable)) {
        Log log(fs::path(folder) / "child.log");
        auto setup = setupIn(fs::path(folder) / "tls");
        setup.openssl = killingTool(folder, GetParam());
        LocalCert::ensure(log, setup);
        ADD_FAILURE() << "the tool ran fewer than " << GetParam() << " times";
        return;
    }
    TempDir folder("localcert-killed");
    auto killed = rerunInChild(killVariable, folder.path().string());
    ASSERT_EQ(killed.exitStatus, 128 + SIGKILL) << killed.output;

    Log log(folder.path() / "log");
    auto setup = setupIn(folder.path() / "tls");
    auto loaded = LocalCert::ensure(log, setup);
    EXPECT_EQ(entriesOf(setup.dir), completeDirectory);
    EXPECT_THAT(strayFiles(setup.dir), ::testing::IsEmpty());
    expectWorkingIdentity(loaded, setup.dir);
}

// The runs of a first start: the CA, the server key and request, the signing, the bundle.
std::string killedAfter(const ::testing::TestParamInfo<int>& info) {
    const char* runs[] = {"", "TheCa", "TheServerKey", "TheSigning", "TheBundle"};
    return std::string("After") + runs[info.param];
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledStart, ::testing::Values(1, 2, 3, 4), killedAfter);

// --- a full disk at the first start ---

constexpr const char* tmpfsVariable = "MSCAN_TEST_TMPFS";
constexpr int mountedKiB = 256;

// A file that takes all the space of a file system but `free` blocks.
class Filler {
public:
    explicit Filler(fs::path path) : path_(std::move(path)) {}
    ~Filler() { ::unlink(path_.c_str()); }

    bool leave(unsigned long long free) {
        struct statvfs st {};
        if (::statvfs(path_.parent_path().c_str(), &st) != 0 || st.f_bavail < free) return false;
        UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        off_t size = static_cast<off_t>((st.f_bavail - free) * st.f_bsize);
        if (!fd || (size > 0 && ::fallocate(fd.get(), 0, 0, size) != 0)) return false;
        return ::statvfs(path_.parent_path().c_str(), &st) == 0 && st.f_bavail == free;
    }
    void remove() { ::unlink(path_.c_str()); }

private:
    fs::path path_;
};

class FullDiskAtFirstStart : public ::testing::TestWithParam<int> {};

// Runs in a child of this test executable that has a mount namespace of its own with a small
// tmpfs at the folder named by tmpfsVariable.
void firstStartWithBlocksFree(const fs::path& mounted, int free) {
    struct statfs fsInfo {};
    ASSERT_EQ(::statfs(mounted.c_str(), &fsInfo), 0);
    ASSERT_EQ(fsInfo.f_type, TMPFS_MAGIC) << mounted << " is not the private tmpfs";
    TempDir logDir("localcert-full-log");
    Log log(logDir.path() / "log");
    auto setup = setupIn(mounted / "data" / "tls");

    Filler filler(mounted / "filler");
    ASSERT_TRUE(filler.leave(static_cast<unsigned long long>(free)));
    std::optional<std::string> failure;
    try {
        LocalCert::ensure(log, setup);
    } catch (const LocalCertError& e) {
        failure = e.what();
    }
    if (free == 0) {
        EXPECT_TRUE(failure) << "nothing fits on a full disk, yet nothing failed";
    }
    if (failure) {
        EXPECT_FALSE(failure->empty());
    }
    if (fs::exists(setup.dir)) {
        EXPECT_THAT(strayFiles(setup.dir), ::testing::IsEmpty());
    }
    std::printf("%d blocks free: %s\n", free, failure ? failure->c_str() : "made");

    filler.remove();
    auto loaded = LocalCert::ensure(log, setup);
    EXPECT_EQ(entriesOf(setup.dir), completeDirectory);
    expectWorkingIdentity(loaded, setup.dir);
    expectHandshakeVerifies(loaded, setup.dir);
}

TEST_P(FullDiskAtFirstStart, FailsCleanlyAndTheNextStartWorks) {
    if (const char* mounted = std::getenv(tmpfsVariable)) {
        firstStartWithBlocksFree(mounted, GetParam());
        return;
    }
    TempDir mountPoint("localcert-tmpfs");
    // The mount exists only in the child's namespace and goes with it.
    auto result = rerunInChild(tmpfsVariable, mountPoint.path().string(),
                               {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                                "mount -t tmpfs -o size=" + std::to_string(mountedKiB) +
                                    "k mscan-test \"$0\" || exit 77; exec \"$1\" \"$2\"",
                                mountPoint.path().string()});
    if (!result.started || result.exitStatus == 77 || result.output.starts_with("unshare:")) {
        GTEST_SKIP() << "no tmpfs in a private mount namespace here (unshare -m, mount -t tmpfs): "
                     << result.error << text::trimWhitespaceAndNewlines(result.output);
    }
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test.")) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Blocks, FullDiskAtFirstStart, ::testing::Range(0, 13),
                         [](const auto& info) { return "Free" + std::to_string(info.param); });

} // namespace
} // namespace mscan::testing
