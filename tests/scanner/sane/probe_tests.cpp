// The pieces of discovery that stand alone: SANE's configuration search, the helper's report lines,
// the line reader, and the helper process on SANE's test backend and on backends that misbehave.

#include "base/process.h"
#include "scanner/sane/line_reader.h"
#include "scanner/sane/probe_helper.h"
#include "scanner/sane/sane_config.h"
#include "scanner/sane_common/probe_protocol.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>
#include <unistd.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// name becomes the end of the test's name, so it may hold only letters, digits and underscores. A
// null value stands for an unset SANE_CONFIG_DIR.
struct PathCase {
    const char* name;
    const char* value;
    std::vector<fs::path> path;
};

class SearchPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SearchPath, FollowsSaneConfigDir) {
    EXPECT_EQ(SaneConfig::searchPath(GetParam().value), GetParam().path);
}

// A trailing colon adds the default folders after the given ones; without it they are replaced.
INSTANTIATE_TEST_SUITE_P(
    SaneConfig, SearchPath,
    ::testing::Values(PathCase{"Unset", nullptr, {".", "/etc/sane.d"}},
                      PathCase{"Replaced", "/a:/b", {"/a", "/b"}},
                      PathCase{"ExtendedByATrailingColon", "/a:", {"/a", ".", "/etc/sane.d"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a fresh tree for each test, with the process id in its name so that test processes
// running side by side do not collide. "first" has no dll.d, which lets the tests see the search
// move on to "second".
class ConfigFolders : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("mscan-config-" + std::to_string(getpid()));
        fs::create_directories(root / "first");
        fs::create_directories(root / "second" / "dll.d");
        fs::create_directories(root / "third" / "dll.d");
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& file, const std::string& text) { std::ofstream(root / file) << text; }
    // The order of the folders is their priority in the search.
    std::vector<std::string> backends() {
        return SaneConfig::backends({root / "first", root / "second", root / "third"});
    }
    fs::path root;
};

// Only second/dll.d is read, in name order (a-extra before b-extra, though written after it),
// skipping the hidden and backup files. first/dll.conf follows, which keeps "never" out. There
// "test" is already known, "dll" is left out, "hp#x" is cut at the # and "quoted" loses its quotes
// and the word behind it.
TEST_F(ConfigFolders, FirstDllDThenFirstDllConfEachBackendOnce) {
    write("first/dll.conf", "  net   # on the network\n#epson2\n\ntest\n\"quoted\" extra\ndll\ntest\nhp#x\n");
    write("second/dll.conf", "never\n");
    write("second/dll.d/b-extra", "hpaio\n");
    write("second/dll.d/a-extra", "airscan\ntest\n");
    write("second/dll.d/.hidden", "hidden\n");
    write("second/dll.d/backup~", "backup\n");
    write("third/dll.d/other", "other\n");
    EXPECT_EQ(backends(), (std::vector<std::string>{"airscan", "test", "hpaio", "net", "quoted", "hp"}));
}

// "first" has no dll.aliases, so the one in "second" counts and test:0 from "third" stays visible.
// The alias line and the bare "hide" add nothing.
TEST_F(ConfigFolders, TheFirstDllAliasesHidesDevices) {
    write("second/dll.aliases", "# comment\n"
                                "hide test:1   # not this one\n"
                                "alias \"Office scanner\" epson2:libusb:001:004\n"
                                "hide\n"
                                "  hide   net:host:test:0\n");
    write("third/dll.aliases", "hide test:0\n");
    EXPECT_EQ(SaneConfig::hiddenDevices({root / "first", root / "second", root / "third"}),
              (std::set<std::string>{"test:1", "net:host:test:0"}));
}

// With the folders from SetUp removed, neither a dll.d nor a dll.conf is left in the search path.
TEST_F(ConfigFolders, NoConfigurationNamesNoBackend) {
    fs::remove_all(root / "second" / "dll.d");
    fs::remove_all(root / "third" / "dll.d");
    EXPECT_TRUE(backends().empty());
}

// Tabs separate the fields and a newline ends the line, so both must be escaped inside the
// strings, and so must the backslash that escapes them. The empty type checks that an empty last
// field survives.
TEST(ProbeProtocol, DeviceStringsSurviveWhateverTheyHold) {
    sane::DeviceInfo device{"net:host:test:0", "Vendor\twith\ttabs", "Model\nover\r\nlines \\ back\\", ""};
    std::string line = ProbeProtocol::deviceLine(device);
    ASSERT_EQ(line.back(), '\n');
    // The first newline is also the last character, so none from the model got through unescaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // parse() gets the line without its newline, the form in which LineReader hands lines over.
    auto report = ProbeProtocol::parse(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, ProbeProtocol::Report::Kind::device);
    EXPECT_EQ(report->device.name, device.name);
    EXPECT_EQ(report->device.vendor, device.vendor);
    EXPECT_EQ(report->device.model, device.model);
    EXPECT_EQ(report->device.type, device.type);

    auto failed = ProbeProtocol::parse("failed\tError during device I/O");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "Error during device I/O");
}

// In turn: unknown or incomplete words, a device without its type, a device with an empty name, a
// field too many, an unknown escape and a backslash with nothing after it. The last check is a
// well-formed report that is too long.
TEST(ProbeProtocol, WhatIsNoReportIsNotRead) {
    for (std::string line : {"", "hello", "backend", "backend\t", "device\tname\tv\tm", "device\t\tv\tm\tt",
                             "done\textra", "device\tn\\x\tv\tm\tt", "backend\tname\\"}) {
        EXPECT_FALSE(ProbeProtocol::parse(line)) << line;
    }
    EXPECT_FALSE(ProbeProtocol::parse("backend\t" + std::string(ProbeProtocol::maxLine, 'a')));
}

TEST(LineReader, ReadsLinesSkipsOverlongOnesAndEndsOrTimesOut) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The limit of 8 lets "first" and "second" through, while the 20 x's are dropped whole instead
    // of arriving in pieces.
    LineReader reader(fds[0], 8);
    std::string line;
    std::string text = "first\n" + std::string(20, 'x') + "\nsecond\nunfinished";
    // Everything is written at once, so the reader has to keep what it read beyond the first line
    // for the later calls.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto soon = LineReader::Clock::now() + 20ms;
    ASSERT_EQ(reader.next(line, soon), LineReader::Status::line);
    EXPECT_EQ(line, "first");
    ASSERT_EQ(reader.next(line, soon), LineReader::Status::line);
    EXPECT_EQ(line, "second");
    // The write end is still open, so the text without a newline might go on: the reader waits
    // until the deadline and reports no line.
    EXPECT_EQ(reader.next(line, LineReader::Clock::now() + 20ms), LineReader::Status::timedOut);
    close(fds[1]);
    // Closing the write end makes this end of file, and the unfinished text is not handed out as a
    // line.
    EXPECT_EQ(reader.next(line, LineReader::Clock::now() + 10s), LineReader::Status::ended);
    close(fds[0]);
}

// The helper process itself, with SANE's test backend and the fakes that hang and crash.
class Helper : public ConfigFolders {
protected:
    void SetUp() override {
        ConfigFolders::SetUp();
        write("first/test.conf", "number_of_devices 1\n");
        // The helper processes inherit the environment, so it must be set before any of them
        // starts. TearDown unsets it, because later tests in this process would otherwise look in
        // a folder that is gone.
        setenv("SANE_CONFIG_DIR", (root / "first").c_str(), 1);
        setenv("LD_LIBRARY_PATH", MSCAN_FAKE_BACKEND_DIR, 1);
    }
    void TearDown() override {
        unsetenv("SANE_CONFIG_DIR");
        unsetenv("LD_LIBRARY_PATH");
        ConfigFolders::TearDown();
    }
    // Listings pile up over calls and over helpers, so the tests count them in total, not per
    // request.
    ProbeHelper::Outcome list(ProbeHelper& helper, bool localOnly = false) {
        return helper.list(localOnly, {limitEach, 30s}, [this](BackendListing l) { listings.push_back(l); });
    }
    std::chrono::milliseconds limitEach = 30s;
    std::vector<BackendListing> listings;
};

// A backend counts as begun even if it cannot be loaded, so "nosuch" is in begun but has no
// listing, and the outcome is still complete.
TEST_F(Helper, ListsEachBackendAndAnswersAgainOnTheNextRequest) {
    auto helper = ProbeHelper::start(MSCAN_PROBE_HELPER, {"test", "nosuch"});
    ASSERT_TRUE(helper);
    auto outcome = list(*helper);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.begun, (std::vector<std::string>{"test", "nosuch"}));
    // A backend that is not installed says so and lists nothing.
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].backend, "test");
    EXPECT_FALSE(listings[0].localOnly);
    ASSERT_EQ(listings[0].devices.size(), 1u);
    const auto& device = listings[0].devices[0];
    EXPECT_EQ(device.name, "test:0");
    EXPECT_EQ(device.vendor, "Noname");
    EXPECT_EQ(device.model, "frontend-tester");
    EXPECT_EQ(device.type, "virtual device");

    // Asks the same process a second time; the new listing carries the localOnly of its own
    // request.
    EXPECT_TRUE(list(*helper, true).complete);
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_TRUE(listings[1].localOnly);
    EXPECT_EQ(listings[1].devices.size(), 1u);
}

TEST_F(Helper, ABackendThatHangsOrCrashesEndsTheRequestOnIt) {
    // Must be set before list() is called, which passes it on; with the usual 30s the hanging
    // backend would hold up the test.
    limitEach = 300ms;
    auto hanging = ProbeHelper::start(MSCAN_PROBE_HELPER, {"test", "hang", "never"});
    ASSERT_TRUE(hanging);
    auto outcome = list(*hanging);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.unfinished, "hang");
    EXPECT_EQ(outcome.begun, (std::vector<std::string>{"test", "hang"}));
    EXPECT_EQ(listings.size(), 1u) << "what came before it is reported";

    // "crash" comes first, so "test" is never reached and the count stays at the 1 listing left
    // from the hanging helper.
    auto crashing = ProbeHelper::start(MSCAN_PROBE_HELPER, {"crash", "test"});
    ASSERT_TRUE(crashing);
    outcome = list(*crashing);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.unfinished, "crash");
    EXPECT_EQ(listings.size(), 1u);
}

// Drives the process directly instead of through ProbeHelper, since the test itself has to close
// the helper's input.
TEST_F(Helper, EndsWhenTheAgentGoesEvenInAHangingBackend) {
    process::Options options;
    options.input = true;
    options.discardErrors = true;
    auto child = process::Child::start(MSCAN_PROBE_HELPER, {"hang"}, options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->send("list\n"));
    LineReader reader(child->output(), ProbeProtocol::maxLine);
    std::string line;
    // Waiting for this line makes sure the helper has taken the request and begun the backend
    // before its input closes; otherwise it might end without ever having entered the hang.
    ASSERT_EQ(reader.next(line, LineReader::Clock::now() + 30s), LineReader::Status::line);
    EXPECT_EQ(line, "backend\thang");
    // End of input is how the helper learns that the agent has gone.
    child->closeInput();
    EXPECT_TRUE(child->waitUntil(LineReader::Clock::now() + 30s));
    // Zero means that the helper ended by itself and was not killed.
    EXPECT_EQ(child->wait(), 0);
}

} // namespace
} // namespace mscan
