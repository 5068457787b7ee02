// The constants of the production build, the folders they name, and the text resources.

#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace mscan {
namespace {

using scratch::TempDir;

// The names are compared in full because the folder tests below expect the same product name and
// bundle id in their paths.
TEST(AppInfo, NamesOfTheProductionBuild) {
    EXPECT_FALSE(BuildInfo::isTest);
    EXPECT_EQ(AppInfo::name(), "MERIVANTIS Scan for Mac");
    EXPECT_EQ(AppInfo::bundleId(), "bg.oskerun.MerivantisScan");
    EXPECT_EQ(AppInfo::publisher, "Оскерун ООД");
    EXPECT_EQ(AppInfo::licenseVersion, 1);
    // Only the presence of an at sign is checked, so the addresses can change without touching
    // this test.
    EXPECT_NE(AppInfo::supportAddress.find('@'), std::string_view::npos);
    EXPECT_NE(AppInfo::contactAddress.find('@'), std::string_view::npos);
}

// Reads a base64 text; nothing when it is not base64.
std::optional<std::string> base64(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        auto p = alphabet.find(text[i]);
        if (p == std::string::npos) return std::nullopt;
        // The position in the alphabet is the six-bit value. AQAB gives 0, 16, 0, 1: after the
        // second character 12 bits are held and the top eight yield 01, the third yields 00 and
        // the fourth 01. Older bits stay in value, but the mask drops them and unsigned overflow
        // is harmless.
        value = (value << 6) | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    // The loop stops at the first equals sign, so anything else after it is rejected here. Without
    // padding, i equals the size and the rest is empty. An empty text passes and gives an empty
    // string, not nullopt.
    if (text.size() % 4 != 0 || text.substr(i).find_first_not_of('=') != std::string_view::npos)
        return std::nullopt;
    return out;
}

// Returns a view into text, which must outlive it. A missing marker and nothing between the
// markers both give an empty view, which base64() accepts; for the modulus it is the size check
// that then fails.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
    auto start = text.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    auto end = text.find(close, start);
    return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

TEST(BuildInfo, ConstantsOfTheBuild) {
    EXPECT_EQ(BuildInfo::version, "1.0.0");
    // The length is needed as well as the digit check, since an empty date would also contain no
    // wrong character.
    ASSERT_EQ(BuildInfo::buildDate.size(), 8u);
    EXPECT_EQ(BuildInfo::buildDate.find_first_not_of("0123456789"), std::string_view::npos);
    EXPECT_TRUE(BuildInfo::updateURL.starts_with("https://"));
    EXPECT_TRUE(BuildInfo::updateURL.ends_with("/clib/merivantis-scan/release/mac/"));

    const auto key = BuildInfo::publicKey;
    // The length follows from the layout: 22 characters of opening tags, 512 of base64 for 384
    // bytes, 20 for the two tags between the numbers, 4 for the exponent and 25 of closing tags
    // make 583.
    EXPECT_EQ(key.size(), 583u);
    EXPECT_EQ(key.find_first_of("\r\n"), std::string_view::npos);
    EXPECT_TRUE(key.starts_with("<RSAKeyValue><Modulus>"));
    EXPECT_TRUE(key.ends_with("</Exponent></RSAKeyValue>"));
    auto modulus = base64(between(key, "<Modulus>", "</Modulus>"));
    ASSERT_TRUE(modulus);
    EXPECT_EQ(modulus->size(), 384u) << "a 3072-bit modulus";
    // With a leading zero bit the number would be shorter than 3072 bits although it still fills
    // 384 bytes.
    EXPECT_NE(static_cast<unsigned char>((*modulus)[0]) & 0x80, 0u) << "its top bit is set";
    // The explicit length keeps the zero byte in the middle; without it the string would end after
    // the first byte.
    EXPECT_EQ(base64(between(key, "<Exponent>", "</Exponent>")), std::string("\x01\x00\x01", 3));

    const auto tag = BuildInfo::releaseSigningTag;
    EXPECT_EQ(tag.size(), 17u);
    for (char c : tag)
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << tag;
}

// GoogleTest builds a new fixture for each test, so every test starts from the SetUp() values and
// leaves the real environment restored. The tests share one process and expect different folders,
// so AppInfo has to read the variables anew rather than keep the first result.
class Folders : public testing::Test {
protected:
    ScopedEnvironment env;
    TempDir home;
    void SetUp() override {
        env.set("HOME", home.path());
        // Values from the session of whoever runs the tests would otherwise take precedence over
        // HOME.
        env.unset("XDG_DATA_HOME");
        env.unset("XDG_CONFIG_HOME");
    }
};

TEST_F(Folders, FromHomeWhenNoXdgVariableIsSet) {
    EXPECT_EQ(AppInfo::dataDir(), home.path() / ".local/share/MERIVANTIS Scan for Mac");
    EXPECT_EQ(AppInfo::logDir(), home.path() / ".local/share/MERIVANTIS Scan for Mac/log");
    EXPECT_EQ(AppInfo::preferencesFile(), home.path() / ".config/bg.oskerun.MerivantisScan.conf");
    // Only paths: nothing is created.
    EXPECT_TRUE(scratch::namesIn(home.path()).empty());
}

// With HOME unset the folder comes from the user's account entry. This is the real home folder, so
// the test only compares the path and writes nothing there.
TEST_F(Folders, FromTheAccountWhenHomeIsNotSet) {
    env.unset("HOME");
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(AppInfo::logDir(),
              std::filesystem::path(account->pw_dir) / ".local/share/MERIVANTIS Scan for Mac/log");
}

TEST_F(Folders, FromTheXdgVariables) {
    env.set("XDG_DATA_HOME", "/srv/data");
    env.set("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(AppInfo::dataDir(), "/srv/data/MERIVANTIS Scan for Mac");
    EXPECT_EQ(AppInfo::logDir(), "/srv/data/MERIVANTIS Scan for Mac/log");
    EXPECT_EQ(AppInfo::preferencesFile(), "/srv/config/bg.oskerun.MerivantisScan.conf");
}

TEST_F(Folders, RelativeOrEmptyXdgVariablesAreIgnored) {
    for (const char* value : {"relative/data", ""}) {
        // An empty value still leaves the variable set, which is a different case from the unset
        // one in SetUp().
        env.set("XDG_DATA_HOME", value);
        env.set("XDG_CONFIG_HOME", value);
        EXPECT_EQ(AppInfo::logDir(), home.path() / ".local/share/MERIVANTIS Scan for Mac/log") << value;
        EXPECT_EQ(AppInfo::preferencesFile(), home.path() / ".config/bg.oskerun.MerivantisScan.conf")
            << value;
    }
}

struct Resource {
    const char* name;
    std::optional<std::string> content; // nothing: no file
    std::string expected;
};

void PrintTo(const Resource& c, std::ostream* os) {
    *os << c.name;
}

class TextIn : public testing::TestWithParam<Resource> {};

// Each case gets its own folder, and textIn() adds the .txt ending to the name. A missing file, an
// empty one and invalid UTF-8 all come back as the same empty string.
TEST_P(TextIn, ReadsUtf8WithUnixLineEndsOrGivesNothing) {
    TempDir resources;
    if (GetParam().content) scratch::writeFile(resources / "license.txt", *GetParam().content);
    EXPECT_EQ(AppInfo::textIn(resources.path(), "license"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AppInfo, TextIn,
                         testing::Values(Resource{"Missing", std::nullopt, ""}, Resource{"EmptyFile", "", ""},
                                         Resource{"UnixLineEnds", "Ред 1\nРед 2\n", "Ред 1\nРед 2\n"},
                                         Resource{"WindowsLineEnds", "Ред 1\r\nРед 2\r\n", "Ред 1\nРед 2\n"},
                                         Resource{"LoneCarriageReturnStays", "a\rb\r\n", "a\rb\n"},
                                         Resource{"NotUtf8", "\xCF\xF0\xE0\xE2\xE8\xEB\xE0", ""},
                                         Resource{"OneBadByteSpoilsAll", "Правила\n\xFF\n", ""}),
                         [](const testing::TestParamInfo<Resource>& info) {
                             // GoogleTest requires these names to be unique and free of spaces and
                             // punctuation.
                             return std::string(info.param.name);
                         });

TEST(AppInfo, TextInNeedsAFolderAndAFile) {
    TempDir resources;
    std::filesystem::create_directory(resources / "news.txt");
    EXPECT_EQ(AppInfo::textIn(resources.path(), "news"), "") << "a folder of that name";
    EXPECT_EQ(AppInfo::textIn({}, "news"), "");
}

// The two resources that ship in the bundle.
TEST(AppInfo, TheShippedResourcesAreReadable) {
    const std::filesystem::path resources = MSCAN_RESOURCES_DIR;
    auto license = AppInfo::textIn(resources, "license");
    auto news = AppInfo::textIn(resources, "news");
    EXPECT_NE(license.find(std::string(AppInfo::publisher)), std::string::npos);
    EXPECT_TRUE(news.starts_with("1.0.0\n")) << "the version as the first line, its heading";
    for (const auto* text : {&license, &news}) {
        // An unreadable resource comes back empty, so the minimum length also catches that.
        EXPECT_GT(text::characterCount(*text), 200u);
        EXPECT_EQ(text->find('\r'), std::string::npos);
        EXPECT_TRUE(text->ends_with("\n"));
    }
}

// text() reads from the bundle that holds the running executable. The test copies its own executable
// into a bundle and runs this same test there, where it checks what it finds.
TEST(AppInfo, TextComesFromTheBundleOfTheExecutable) {
    // The variable is set only for the copy started below. The return keeps that copy from making
    // and running another copy of itself without end.
    if (const char* expected = std::getenv("MSCAN_EXPECTED_BUNDLE")) {
        EXPECT_EQ(AppInfo::bundlePath(), std::filesystem::path(expected));
        EXPECT_EQ(AppInfo::resourcesDir(), std::filesystem::path(expected) / "Contents/Resources");
        EXPECT_EQ(AppInfo::licenseText(), "Условия\nна ползване\n");
        // The parent writes no news.txt into the bundle, so this covers a missing resource.
        EXPECT_EQ(AppInfo::newsText(), "");
        return;
    }
    EXPECT_EQ(AppInfo::bundlePath(), std::filesystem::path()) << "a test executable is in no bundle";
    EXPECT_EQ(AppInfo::licenseText(), "");

    TempDir dir;
    auto bundle = dir / "MERIVANTIS Scan for Mac.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(bundle / "Contents/Resources");
    auto executable = bundle / "Contents/MacOS/merivantis-scan";
    // A real copy is needed: through a symbolic link, /proc/self/exe would still name the original
    // outside the bundle.
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), executable);
    scratch::writeFile(bundle / "Contents/Resources/license.txt", "Условия\r\nна ползване\r\n");

    process::Options options;
    options.environment = {{"MSCAN_EXPECTED_BUNDLE", bundle.string()}};
    auto run =
        process::run(executable, {"--gtest_filter=AppInfo.TextComesFromTheBundleOfTheExecutable"}, options);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    // A filter that matches no test also exits with 0, so the output must show that one test
    // really ran.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

} // namespace
} // namespace mscan
