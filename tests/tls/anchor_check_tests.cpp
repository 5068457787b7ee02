// The administrator helper: what its check refuses and accepts, the built program on the refusals
// (it exits before any install), and the install itself under a folder of the test's own.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/fakes/file_text.h"
#include "tests/tls/test_certificates.h"
#include "tls/anchor_check.h"
#include "tls/system_anchor.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AnchorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parameterised names hold a "/": one folder, not two.
        auto name =
            text::replaceAll(::testing::UnitTest::GetInstance()->current_test_info()->name(), "/", "-");
        folder_ = fs::temp_directory_path() / ("mscan-anchor-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

fs::path writeFile(const fs::path& file, const std::string& content) {
    EXPECT_TRUE(files::replaceAtomically(file, content));
    return file;
}

// Each file the helper must refuse, with a word of the reason it gives.
struct Refusal {
    const char* name;
    const char* reason;
    fs::path (*make)(const fs::path& folder);
};

class Refusals : public AnchorTest, public ::testing::WithParamInterface<Refusal> {};

const Refusal refusals[] = {
    {"Leaf", "удостоверител",
     [](const fs::path& folder) {
         testing::makeCa(folder, "ca");
         return testing::makeLeaf(folder, "ca", "leaf");
     }},
    {"CaWithoutNameConstraints", "задължителни",
     [](const fs::path& folder) { return testing::makeCa(folder, "ca", {.nameConstraints = ""}); }},
    {"NameConstraintsNotCritical", "задължителни",
     [](const fs::path& folder) {
         return testing::makeCa(folder, "ca",
                                {.nameConstraints = std::string(testing::loopbackConstraints + 10)});
     }},
    {"CaPermittingMore", "само localhost",
     [](const fs::path& folder) {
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
         return testing::makeCa(folder, "ca",
                                {.nameConstraints = std::string(testing::loopbackConstraints) +
                                                    ", excluded;DNS:evil.localhost"});
     }},
    {"CaOfAnotherName", "MERIVANTIS Scan - ",
     [](const fs::path& folder) { return testing::makeCa(folder, "ca", {.commonName = "Some Other CA"}); }},
    {"Symlink", "символна връзка",
     [](const fs::path& folder) {
         auto ca = testing::makeCa(folder, "ca");
         fs::create_symlink(ca, folder / "link.pem");
         return folder / "link.pem";
     }},
    {"Folder", "обикновен файл", [](const fs::path& folder) { return folder; }},
    {"TwoCertificates", "точно един",
     [](const fs::path& folder) {
         auto pem = testFile::text(testing::makeCa(folder, "ca")).value();
         return writeFile(folder / "two.pem", pem + pem);
     }},
    {"Garbage", "точно един",
     [](const fs::path& folder) {
         return writeFile(folder / "garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                                  "-----END CERTIFICATE-----\n");
     }},
    {"TooLarge", "голям",
     [](const fs::path& folder) {
         auto pem = testFile::text(testing::makeCa(folder, "ca")).value();
         return writeFile(folder / "large.pem", pem + std::string(anchorCheck::maxFileBytes, '\n'));
     }},
};

TEST_P(Refusals, AreRefusedByTheCheckAndByTheProgram) {
    auto file = GetParam().make(folder_);

    auto checked = anchorCheck::file(file);
    EXPECT_FALSE(checked.certificate);
    EXPECT_THAT(checked.refusal, HasSubstr(GetParam().reason));

    auto run = process::run(MSCAN_TRUST_HELPER, {file.string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_THAT(run.output, HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Files, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnchorTest, AcceptsOurCaAsLocalCertMakesIt) {
    auto ca = testing::makeCa(folder_, "ca");
    auto checked = anchorCheck::file(ca);
    ASSERT_TRUE(checked.certificate) << checked.refusal;
    EXPECT_EQ(X509_cmp(checked.certificate.get(), testing::load(ca).get()), 0);
}

TEST_F(AnchorTest, TheProgramTakesExactlyOneFile) {
    auto ca = testing::makeCa(folder_, "ca");
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {}).exitStatus, 2);
    EXPECT_EQ(process::run(MSCAN_TRUST_HELPER, {"--root", folder_.string(), ca.string()}).exitStatus, 2);
}

// A root that looks like a Debian system: the anchor folder and an update command that records
// its arguments, its environment and the file it finds.
class DebianRoot : public AnchorTest {
protected:
    void SetUp() override {
        AnchorTest::SetUp();
        root_ = folder_ / "root";
        fs::create_directories(root_ / "usr/local/share/ca-certificates");
        fs::create_directories(root_ / "usr/sbin");
        auto update = root_ / "usr/sbin/update-ca-certificates";
        std::ofstream(update) << "#!/bin/sh\nenv | sort > '" << (folder_ / "env").string() << "'\n"
                              << "stat -c %a '" << (root_ / systemAnchor::debianFile).string() << "' > '"
                              << (folder_ / "mode").string() << "'\nexit ${UPDATE_STATUS:-0}\n";
        fs::permissions(update, fs::perms::owner_all);
    }
    fs::path root_;
};

TEST_F(DebianRoot, InstallWritesTheAnchorAndRunsTheUpdateInACleanEnvironment) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    ::setenv("MSCAN_SECRET", "1", 1);
    EXPECT_EQ(systemAnchor::install(ca.get(), root_), "");
    ::unsetenv("MSCAN_SECRET");

    auto installed = testing::load(root_ / systemAnchor::debianFile);
    ASSERT_TRUE(installed);
    EXPECT_EQ(X509_cmp(installed.get(), ca.get()), 0);
    EXPECT_EQ(testFile::text(folder_ / "mode").value_or(""), "644\n");
    auto env = testFile::text(folder_ / "env").value_or("");
    EXPECT_THAT(env, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("MSCAN_SECRET")));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("HOME=")));

    // Again: the same file, the same mode, nothing left beside it.
    EXPECT_EQ(systemAnchor::install(ca.get(), root_), "");
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(root_ / "usr/local/share/ca-certificates"))
        entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<fs::path>{"merivantis-scan.crt"});
}

TEST_F(DebianRoot, AFailingUpdateIsReportedWithItsOutput) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    auto update = root_ / "usr/sbin/update-ca-certificates";
    std::ofstream(update) << "#!/bin/sh\necho 'cannot rebuild the bundle'\nexit 4\n";
    EXPECT_EQ(systemAnchor::install(ca.get(), root_),
              "update-ca-certificates завърши с код 4: cannot rebuild the bundle");
}

TEST_F(AnchorTest, InstallNeedsAKnownDistribution) {
    auto ca = testing::load(testing::makeCa(folder_, "ca"));
    EXPECT_THAT(systemAnchor::install(ca.get(), folder_), HasSubstr("дистрибуция"));
}

} // namespace
} // namespace mscan
