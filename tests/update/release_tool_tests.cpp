// The release tool as the maker runs it, and what it writes as the updater reads it.

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/base/scratch.h"
#include "tests/fakes/file_text.h"
#include "tests/update/bundles.h"
#include "tests/update/release_keys.h"
#include "update/digest.h"
#include "update/updater.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder with a fresh key pair, the public half as a file and one
// bundle of version 1.0.1, then runs the real tool as a separate process.
class ReleaseTool : public ::testing::Test {
protected:
    ReleaseTool() {
        key_ = testing::makeReleaseKey(dir_.path());
        scratch::writeFile(dir_ / "public.xml", key_.publicXml);
        fs::create_directory(dir_ / "src");
        bundle_ = testing::makeBundle(dir_ / "src", "Scan.app", "bg.oskerun.MerivantisScan", "1.0.1");
    }
    // The public key is fixed to key_'s, so a test that passes another private key gives the tool
    // a mismatched pair. The fixture leaves "out" unmade: a successful run has to create it.
    process::Result release(const std::string& version, const fs::path& key) {
        return process::run(MSCAN_RELEASE_TOOL,
                            {bundle_, version, key, dir_ / "out", "--public-key", dir_ / "public.xml"});
    }

    // Declared first and so destroyed last: the bundle and the key files lie inside it.
    scratch::TempDir dir_;
    testing::ReleaseKey key_;
    fs::path bundle_;
};

TEST_F(ReleaseTool, WritesAnArchiveAndADescriptionThatTheUpdaterAccepts) {
    auto result = release("1.0.1", key_.privatePem);
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    // Both reads are optional values, so the assertion has to come before either is dereferenced.
    auto archive = testFile::text(dir_ / "out" / "MerivantisScanMac.zip");
    auto description = testFile::text(dir_ / "out" / "version.txt");
    ASSERT_TRUE(archive && description);
    // One line each for the version, the archive's digest and the signature over both, in that
    // order. The count is asserted because the lines are indexed below.
    auto lines = text::split(*description, "\n", true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1.0.1");
    EXPECT_EQ(lines[1], sha256Hex(*archive));
    EXPECT_TRUE(Updater::signatureOk(key_.publicXml, lines[0], lines[1], lines[2]));
    // A 3072-bit RSA signature has 384 bytes, and 384 / 3 * 4 = 512 Base64 characters, so there is
    // no padding and no line break inside it.
    EXPECT_EQ(lines[2].size(), 512u);
    EXPECT_EQ(fs::directory_iterator(dir_ / "out")->path().parent_path(), dir_ / "out");
    // The whole list is compared, so a leftover working file would fail here too.
    EXPECT_EQ(scratch::namesIn(dir_ / "out"),
              (std::vector<std::string>{"MerivantisScanMac.zip", "version.txt"}));

    // Every entry lies under the bundle's own folder, the link stays a link.
    auto listing = process::run("/usr/bin/python3",
                                {"-c",
                                 "import sys,zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                                 "print(i.filename, oct(i.external_attr >> 16))",
                                 dir_ / "out" / "MerivantisScanMac.zip"});
    ASSERT_EQ(listing.exitStatus, 0) << listing.output;
    for (const auto& line : text::split(listing.output, "\n", true))
        EXPECT_TRUE(line.starts_with("Scan.app/")) << line;
    // The upper 16 bits of the external attributes hold the Unix mode: 0o100755 is a regular file
    // that everyone may execute.
    EXPECT_NE(listing.output.find("Scan.app/Contents/MacOS/merivantis-scan 0o100755"), std::string::npos);
    // 0o120 is the beginning of 0o120777 and its like, the file type of a symbolic link; the
    // permission digits are left open.
    EXPECT_NE(listing.output.find("Scan.app/Contents/news.txt 0o120"), std::string::npos);
}

// Each case spoils one argument and keeps the others valid, so the refusal can come from that
// argument alone.
TEST_F(ReleaseTool, RefusesAndWritesNothingWhenTheReleaseWouldNotBeAccepted) {
    auto other = testing::makeReleaseKey(dir_.path(), "other");
    struct Case {
        const char* what;
        std::string version;
        fs::path key;
    } cases[] = {
        {"a private key that is not the public key's pair", "1.0.1", other.privatePem},
        {"a version other than the bundle's", "1.0.2", key_.privatePem},
        {"no version at all", "latest", key_.privatePem},
        {"no key file", "1.0.1", dir_ / "missing.pem"},
    };
    // The cases share one output folder, so whatever one of them wrote would also fail those after
    // it.
    for (const auto& c : cases) {
        auto result = release(c.version, c.key);
        EXPECT_EQ(result.exitStatus, 1) << c.what << ": " << result.output;
        EXPECT_FALSE(result.output.empty()) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "out" / "version.txt")) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "out" / "MerivantisScanMac.zip")) << c.what;
    }
}

// A bundle that carries its libraries is packed as it is, and only while every library its code
// needs is inside it or the system's: one library taken out, and nothing is written.
TEST_F(ReleaseTool, PacksACompleteLibraryFolderAndRefusesOneThatLacksALibrary) {
    // The bundle's program is replaced by one that asks for an extra library and looks for it in
    // $ORIGIN/../Frameworks, which from Contents/MacOS is Contents/Frameworks.
    const auto contents = bundle_ / "Contents";
    testing::patchedCopy(
        "/bin/true", contents / "MacOS" / "merivantis-scan",
        {{"--add-needed", "libmscan-carried.so.1"}, {"--set-rpath", "$ORIGIN/../Frameworks"}});
    // Any library serves, under the name the program asks for; it needs only the C library.
    fs::create_directories(contents / "Frameworks");
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", contents / "Frameworks" / "libmscan-carried.so.1");

    auto packed = release("1.0.1", key_.privatePem);
    ASSERT_EQ(packed.exitStatus, 0) << packed.output;
    // The first run's files must go, or the last check would find them and blame the refused run.
    fs::remove_all(dir_ / "out");

    // Nothing else in the bundle changes between the two runs, so the refusal is due to this
    // library.
    fs::remove(contents / "Frameworks" / "libmscan-carried.so.1");
    auto refused = release("1.0.1", key_.privatePem);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.output.find("Contents/MacOS/merivantis-scan: няма libmscan-carried.so.1"),
              std::string::npos)
        << refused.output;
    // A refused run may leave the output folder behind, but only empty.
    EXPECT_TRUE(!fs::exists(dir_ / "out") || fs::is_empty(dir_ / "out")) << refused.output;
}

TEST_F(ReleaseTool, GivesThePublicHalfInTheApplicationsForm) {
    auto result = process::run(MSCAN_RELEASE_TOOL, {"--public-key-of", key_.privatePem});
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(text::trimWhitespaceAndNewlines(result.output), key_.publicXml);
    // The tags take 71 characters, the 384-byte modulus 512 in Base64 and the exponent AQAB 4: 71
    // + 512 + 4 = 583.
    EXPECT_EQ(key_.publicXml.size(), 583u);
}

} // namespace
} // namespace mscan
