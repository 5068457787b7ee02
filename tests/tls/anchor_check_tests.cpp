// The administrator helper: what its check refuses and accepts, the built program on the refusals
// (it exits before any install) and its two forms, and the install and removal of each user's file
// under a folder of the test's own.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/fakes/file_text.h"
#include "tests/tls/test_certificates.h"
#include "tls/anchor_check.h"
#include "tls/system_anchor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives a test an empty folder to itself under the system's temporary folder and deletes it
// afterwards. The refusal rows and DebianRoot build on it, so whatever a test writes below folder_
// needs no clean-up of its own.
class AnchorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parameterised names hold a "/": one folder, not two.
        auto name =
            text::replaceAll(::testing::UnitTest::GetInstance()->current_test_info()->name(), "/", "-");
        // The process id keeps test processes running side by side apart, and the test's name
        // keeps apart the tests of one process. The Leaf row, for example, gets a folder ending in
        // "AreRefusedByTheCheckAndByTheProgram-Leaf".
        folder_ = fs::temp_directory_path() / ("mscan-anchor-" + std::to_string(::getpid()) + "-" + name);
        // A run that was killed never reached TearDown, and process ids come round again, so
        // leftovers go first. A folder that does not exist is no error here.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

// Hands the path back so that a row can write its file and return it in one statement. A failed
// write marks the test as failed but does not stop it.
fs::path writeFile(const fs::path& file, const std::string& content) {
    EXPECT_TRUE(files::replaceAtomically(file, content));
    return file;
}

// Each file the helper must refuse, with a word of the reason it gives.
struct Refusal {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // what GoogleTest allows there: letters, digits and underscores.
    const char* name;
    // Only a part of the message, looked for both in the check's refusal and in the program's
    // output, so the two must give the same reason.
    const char* reason;
    // A plain function pointer: the rows' lambdas capture nothing and get all they need from the
    // folder. The path returned is the one to be refused; other files made on the way are only its
    // ingredients.
    fs::path (*make)(const fs::path& folder);
};

// WithParamInterface adds just the row. TestWithParam would bring in a second ::testing::Test
// beside the one AnchorTest already has.
class Refusals : public AnchorTest, public ::testing::WithParamInterface<Refusal> {};

const Refusal refusals[] = {
    {"Leaf", "удостоверител",
     [](const fs::path& folder) {
         // The leaf is made from the CA called "ca" in the same folder, so the CA comes first.
         // Only the leaf is handed to the check.
         testing::makeCa(folder, "ca");
         return testing::makeLeaf(folder, "ca", "leaf");
     }},
    {"CaWithoutNameConstraints", "задължителни",
     [](const fs::path& folder) { return testing::makeCa(folder, "ca", {.nameConstraints = ""}); }},
    {"NameConstraintsNotCritical", "задължителни",
     [](const fs::path& folder) {
         // Skips the first ten characters, the length of "critical, ", so the constraints stay the
         // same and only the flag goes. This holds as long as the constant begins with exactly
         // that text.
         return testing::makeCa(folder, "ca",
                                {.nameConstraints = std::string(testing::loopbackConstraints + 10)});
     }},
    {"CaPermittingMore", "само localhost",
     [](const fs::path& folder) {
         // Adds one name to the complete set of constraints, so that the extra permission alone
         // can be the cause of the refusal.
         return testing::makeCa(
             folder, "ca",
             {.nameConstraints = std::string(testing::loopbackConstraints) + ", permitted;DNS:example.com"});
     }},
    {"CaPermittingAWiderNetwork", "само localhost",
     [](const fs::path& folder) {
         return testing::makeCa(folder, "ca",
                                {.nameConstraints =
                                     "critical, permitted;DNS:localhost, "
                                     "permitted;IP:127.0.0.0/255.0.0.0, "
                                     "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:"
                                     "FFFF:FFFF"});
     }},
    {"CaExcludingToo", "само localhost",
     [](const fs::path& folder) {
         // An exclusion only narrows what a CA may sign for, yet it is refused with the same words
         // as a wider permission: the constraints must be the expected ones, not merely no wider.
         return testing::makeCa(folder, "ca",
                                {.nameConstraints = std::string(testing::loopbackConstraints) +
                                                    ", excluded;DNS:evil.localhost"});
     }},
    {"CaOfAnotherName", "MERIVANTIS Scan - ",
     [](const fs::path& folder) { return testing::makeCa(folder, "ca", {.commonName = "Some Other CA"}); }},
    {"Symlink", "символна връзка",
     [](const fs::path& folder) {
         // The link leads to a CA made just as the accepted one further down, so the refusal can
         // come only from the link.
         auto ca = testing::makeCa(folder, "ca");
         fs::create_symlink(ca, folder / "link.pem");
         return folder / "link.pem";
     }},
    {"Folder", "обикновен файл", [](const fs::path& folder) { return folder; }},
    {"TwoCertificates", "точно един",
     [](const fs::path& folder) {
         // The same certificate twice still counts as two; the check does not fold duplicates into
         // one.
         auto pem = testFile::text(testing::makeCa(folder, "ca")).value();
         return writeFile(folder / "two.pem", pem + pem);
     }},
    {"Garbage", "точно един",
     [](const fs::path& folder) {
         // The BEGIN and END lines alone do not make a certificate. None at all is refused with
         // the same words as two.
         return writeFile(folder / "garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                                  "-----END CERTIFICATE-----\n");
     }},
    {"TooLarge", "голям",
     [](const fs::path& folder) {
         // Padding of the full limit on top of the certificate is over the limit whatever the
         // certificate's own length. Taking the limit from the check keeps the row right when the
         // limit changes.
         auto pem = testFile::text(testing::makeCa(folder, "ca")).value();
         return writeFile(folder / "large.pem", pem + std::string(anchorCheck::maxFileBytes, '\n'));
     }},
};

TEST_P(Refusals, AreRefusedByTheCheckAndByTheProgram) {
    auto file = GetParam().make(folder_);

    // The check is called directly first, then the built program gets the same path. A rule that
    // held in only one of them would fail here.
    auto checked = anchorCheck::file(file);
    EXPECT_FALSE(checked.certificate);
    EXPECT_THAT(checked.refusal, HasSubstr(GetParam().reason));

    auto run = process::run(MSCAN_TRUST_HELPER, {file.string()});
    // Status 1 means that the file was refused; 2, in the test of the program's forms below, means
    // that the arguments were.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_THAT(run.output, HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Files, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnchorTest, AcceptsOurCaAsLocalCertMakesIt) {
    auto ca = testing::makeCa(folder_, "ca");
    auto checked = anchorCheck::file(ca);
    // Has to stop the test on failure, because the comparison below needs a certificate. Comparing
    // shows that the check hands back the one in the file.
    ASSERT_TRUE(checked.certificate) << checked.refusal;
    EXPECT_EQ(X509_cmp(checked.certificate.get(), testing::load(ca).get()), 0);
}

// Two fixed forms and nothing else; the user whose file it is comes from pkexec alone.
TEST_F(AnchorTest, TheProgramTakesOneFileOrTheWordRemove) {
    auto ca = testing::makeCa(folder_, "ca");
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {}).exitStatus, 2);
    // The CA here is one the check accepts, so status 2 can come only from the form of the
    // arguments.
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {"--root", folder_.string(), ca.string()}).exitStatus, 2);
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {"--remove", ca.string()}).exitStatus, 2);
    // Any other word is a file name, and no file of ours.
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {"--remove-all"}).exitStatus, 1);
    // The value starts with a good number. A parser that stopped at the space would take it for
    // user 1000, so the whole text has to be a number.
    process::Options badUser;
    badUser.environment = {{"PKEXEC_UID", "1000 0"}};
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {"--remove"}, badUser).exitStatus, 2);
    // A user who never had a file here: nothing to remove, nothing rebuilt.
    process::Options nobodysFile;
    // Above 2,147,483,647 but below 4,294,967,295: a user id that fits 32 bits only when they are
    // read without a sign.
    nobodysFile.environment = {{"PKEXEC_UID", "4000000123"}};
    auto removed = process::run(MSCAN_TRUST_HELPER, {"--remove"}, nobodysFile);
    EXPECT_EQ(removed.exitStatus, 0) << removed.output;
    EXPECT_EQ(removed.output, "");
}

// A root that looks like a Debian system: the anchor folder and an update command that records
// its arguments, its environment and the files it finds.
class DebianRoot : public AnchorTest {
protected:
    // The base class goes first, since root_ lies under its folder_. The command's records are
    // kept in folder_, outside the root, where they cannot turn up among the anchors.
    void SetUp() override {
        AnchorTest::SetUp();
        root_ = folder_ / "root";
        folder = root_ / "usr/local/share/ca-certificates";
        fs::create_directories(folder);
        fs::create_directories(root_ / "usr/sbin");
        auto update = root_ / "usr/sbin/update-ca-certificates";
        // The environment and the list of files are overwritten at each run, while "runs" grows by
        // a line. The list is taken while the command runs, so it shows what was in place by then.
        // The * stands outside the quotes for the shell to expand.
        std::ofstream(update) << "#!/bin/sh\nenv | sort > '" << (folder_ / "env").string() << "'\n"
                              << "stat -c '%n %a' '" << folder.string() << "'/* > '"
                              << (folder_ / "files").string() << "'\necho run >> '"
                              << (folder_ / "runs").string() << "'\nexit ${UPDATE_STATUS:-0}\n";
        // A file written through a stream is not executable, and the command has to be run as a
        // program.
        fs::permissions(update, fs::perms::owner_all);
    }
    std::vector<std::string> anchors() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // A directory is read in no particular order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::size_t updates() const {
        // The command adds a line at each run, so lines are runs. Before the first run there is no
        // file, which reads as empty text.
        return text::split(testFile::text(folder_ / "runs").value_or(""), "\n", true).size();
    }

    fs::path root_;
    // The anchor folder inside the root, not to be confused with folder_, the test's own folder
    // around it.
    fs::path folder;
};

TEST_F(DebianRoot, InstallWritesTheUsersAnchorAndRunsTheUpdateInACleanEnvironment) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    ::setenv("MSCAN_SECRET", "1", 1);
    // The variable set above is in this process's environment and would be inherited by the update
    // command if that were not given an environment of its own.
    EXPECT_EQ(systemAnchor::install(ca.get(), root_, 1000), "");
    ::unsetenv("MSCAN_SECRET");

    EXPECT_EQ(systemAnchor::fileFor(root_, 1000), folder / "merivantis-scan-1000.crt");
    auto installed = testing::load(folder / "merivantis-scan-1000.crt");
    ASSERT_TRUE(installed);
    EXPECT_EQ(X509_cmp(installed.get(), ca.get()), 0);
    // One line means that the anchor was alone in the folder when the update ran, with no
    // temporary file beside it. Mode 644 lets every user read it.
    EXPECT_EQ(testFile::text(folder_ / "files").value_or(""),
              (folder / "merivantis-scan-1000.crt").string() + " 644\n");
    auto env = testFile::text(folder_ / "env").value_or("");
    EXPECT_THAT(env, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("MSCAN_SECRET")));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("HOME=")));

    // Again: the same file, the same mode, nothing left beside it.
    EXPECT_EQ(systemAnchor::install(ca.get(), root_, 1000), "");
    EXPECT_EQ(anchors(), std::vector<std::string>{"merivantis-scan-1000.crt"});
}

// Two users of one computer: each has a file of their own, a new CA replaces only its user's, and
// a removal takes only its user's away.
TEST_F(DebianRoot, EachUserReplacesAndRemovesOnlyTheirOwnFile) {
    auto first = testing::load(testing::makeCa(folder_, "first"));
    auto second = testing::load(testing::makeCa(folder_, "second"));
    auto renewed = testing::load(testing::makeCa(folder_, "renewed"));
    writeFile(folder / "other-program.crt", "someone else's");
    EXPECT_EQ(systemAnchor::install(first.get(), root_, 1000), "");
    EXPECT_EQ(systemAnchor::install(second.get(), root_, 1001), "");
    EXPECT_EQ(anchors(), (std::vector<std::string>{"merivantis-scan-1000.crt", "merivantis-scan-1001.crt",
                                                   "other-program.crt"}));

    // The same user id with another CA: the file is replaced, and user 1001 keeps the second CA.
    EXPECT_EQ(systemAnchor::install(renewed.get(), root_, 1000), "");
    EXPECT_EQ(X509_cmp(testing::load(folder / "merivantis-scan-1000.crt").get(), renewed.get()), 0);
    EXPECT_EQ(X509_cmp(testing::load(folder / "merivantis-scan-1001.crt").get(), second.get()), 0);
    EXPECT_TRUE(systemAnchor::holds(root_, 1001));

    // The installs above have run the command already, so the removals are measured from here: the
    // first adds one run, the repeated one none.
    const auto before = updates();
    EXPECT_EQ(systemAnchor::remove(root_, 1001), "");
    EXPECT_EQ(anchors(), (std::vector<std::string>{"merivantis-scan-1000.crt", "other-program.crt"}));
    EXPECT_EQ(updates(), before + 1);
    EXPECT_FALSE(systemAnchor::holds(root_, 1001));
    // Once gone, nothing is left to remove and the store is not rebuilt.
    EXPECT_EQ(systemAnchor::remove(root_, 1001), "");
    EXPECT_EQ(updates(), before + 1);
    EXPECT_EQ(testFile::text(folder / "other-program.crt").value_or(""), "someone else's");
}

TEST_F(DebianRoot, AFailingUpdateIsReportedWithItsOutput) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    auto update = root_ / "usr/sbin/update-ca-certificates";
    // Writing over the existing script keeps its mode, so it stays executable. The line end of its
    // output does not appear in the message expected below.
    std::ofstream(update) << "#!/bin/sh\necho 'cannot rebuild the bundle'\nexit 4\n";
    EXPECT_EQ(systemAnchor::install(ca.get(), root_, 1000),
              "update-ca-certificates завърши с код 4: cannot rebuild the bundle");
}

// Fedora and Arch: the same file for the user, in the folder their tools read, and their command.
TEST_F(AnchorTest, FedoraAndArchKeepTheUsersFileInTheirOwnFolders) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    const std::pair<const char*, const char*> distributions[] = {
        {"etc/pki/ca-trust/source/anchors", "usr/bin/update-ca-trust"},
        {"etc/ca-certificates/trust-source/anchors", "usr/bin/trust"}};
    for (const auto& [anchors, update] : distributions) {
        // Each distribution gets a root named after its command, such as "trust", so that the
        // folders of one cannot be taken for the other's.
        auto root = folder_ / fs::path(update).filename();
        fs::create_directories(root / anchors);
        fs::create_directories(root / "usr/bin");
        std::ofstream(root / update) << "#!/bin/sh\necho \"$@\" > '" << (root / "arguments").string()
                                     << "'\n";
        fs::permissions(root / update, fs::perms::owner_all);

        EXPECT_EQ(systemAnchor::install(ca.get(), root, 1000), "") << update;
        EXPECT_EQ(X509_cmp(testing::load(root / anchors / "merivantis-scan-1000.pem").get(), ca.get()), 0);
        // Read before the removal below. Each command has its own word for rebuilding:
        // "extract-compat" for trust, "extract" for update-ca-trust.
        EXPECT_EQ(testFile::text(root / "arguments").value_or(""),
                  fs::path(update).filename() == "trust" ? "extract-compat\n" : "extract\n");
        EXPECT_EQ(systemAnchor::remove(root, 1000), "");
        EXPECT_FALSE(fs::exists(root / anchors / "merivantis-scan-1000.pem"));
    }
}

TEST_F(AnchorTest, InstallNeedsAKnownDistribution) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    // The folder exists but has none of the layouts used above, so install must answer with a
    // message instead of choosing a place.
    EXPECT_THAT(systemAnchor::install(ca.get(), folder_, 1000), HasSubstr("дистрибуция"));
}

} // namespace
} // namespace mscan
