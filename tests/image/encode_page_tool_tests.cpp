/*
 * Runs the page encoder as a separate program on small PNM files and judges it by its exit status,
 * its messages and the file it leaves. The tests expect status 0 for success, 2 for wrong
 * arguments and 1 when input or output fails. Good output is read back with the independent
 * decoders or compared byte for byte with what Encode::page gives in this process. Every test
 * works in a folder that is made before it and removed after it.
 */
#include "base/process.h"
#include "image/encode.h"
#include "image/page_buf.h"
#include "tests/image/decoders.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace mscan {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

class EncodePageTool : public testing::Test {
protected:
    // The process id in the name keeps test programs running at the same time out of each other's
    // folders.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("encode_page_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    process::Result run(const std::vector<std::string>& args) { return process::run(ENCODE_PAGE_TOOL, args); }
    std::string write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is handed to the tool.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    Bytes read(const std::string& name) {
        // A missing file reads as no bytes, so a comparison with real output fails instead of
        // throwing.
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(EncodePageTool, HelpExplainsTheArguments) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_THAT(r.output, HasSubstr("--format png|jpg"));
    EXPECT_THAT(r.output, HasSubstr("--pixeltype"));
}

TEST_F(EncodePageTool, WrongArgumentsAreRefusedWithAReason) {
    // A valid page of two grey pixels, so the arguments alone can be the reason for a refusal.
    const std::string in = write("in.pgm", "P5 2 1 255\n\x10\x20");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "required"},
        {{"--format", "gif", "--pixeltype", "1", in, "o"}, "png or jpg"},
        {{"--format", "png", "--pixeltype", "3", in, "o"}, "-1, 0, 1 or 2"},
        {{"--format", "png", "--pixeltype", "x", in, "o"}, "-1, 0, 1 or 2"},
        {{"--format", "png", "--pixeltype", "1", in}, "input file and an output file"},
        {{"--format", "png", "--pixeltype", "1", "--bogus", in, "o"}, "unknown option"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.exitStatus, 2) << c.says;
        EXPECT_THAT(r.output, HasSubstr(c.says));
    }
}

TEST_F(EncodePageTool, UnreadableInputIsAFailure) {
    const std::string out = (dir / "o.png").string();
    // The failures come at different stages: opening, recognising the format, reading the rows (4
    // x 4 colour needs 48 bytes and gets 2) and checking the sample range.
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {(dir / "missing.pnm").string(), "cannot open"},
        {write("text.pnm", "hello"), "not a binary PGM"},
        {write("short.ppm", "P6 4 4 255\n\x01\x02"), "ends before its last row"},
        {write("maxval.pgm", "P5 1 1 1023\n\x01\x02"), "only 8-bit"},
    };
    for (const auto& c : cases) {
        const auto r = run({"--format", "png", "--pixeltype", "2", c.path, out});
        EXPECT_EQ(r.exitStatus, 1) << c.path;
        EXPECT_THAT(r.output, HasSubstr(c.says));
    }
    // All cases share one output path, so this shows that none of them left a file.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The file is written as the page is encoded: when it cannot be, the tool says so and leaves no part
// of it behind.
TEST_F(EncodePageTool, UnwritableOutputIsAFailure) {
    std::string pixels(300 * 400 * 3, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<char>(i * 7919 % 251);
    const std::string in = write("in.ppm", "P6 300 400 255\n" + pixels);
    // The two outputs fail at different moments: a file in a missing folder cannot be opened,
    // while /dev/full opens and then refuses every write as if the disk were full.
    const std::string missingFolder = (dir / "missing" / "o.png").string();
    for (const std::string& out : {missingFolder, std::string("/dev/full")}) {
        for (const char* format : {"png", "jpg"}) {
            const auto r = run({"--format", format, "--pixeltype", "2", in, out});
            EXPECT_EQ(r.exitStatus, 1) << out << " " << format;
            EXPECT_THAT(r.output, HasSubstr("cannot write " + out));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(missingFolder));
    // Removing a partly written file must not extend to a device given as the output.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST_F(EncodePageTool, SixteenBitColourPageBecomesEightBitPng) {
    // Two pixels of big-endian 16-bit samples: PNM's own byte order.
    const std::string in =
        write("in.ppm", std::string("P6\n# scanned\n2 1\n65535\n") +
                            std::string("\x12\x34\x56\x78\x9A\xBC\x01\x02\x03\x04\x05\x06", 12));
    const auto r = run({"--format", "png", "--pixeltype", "2", in, (dir / "o.png").string()});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    const auto decoded = test::decodePng(read("o.png"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, 3);
    // Each sample keeps its high byte: 0x1234 becomes 0x12. Samples read in the wrong byte order
    // would give 0x34 instead.
    EXPECT_THAT(decoded->pixels, ElementsAreArray(Bytes{0x12, 0x56, 0x9A, 0x01, 0x03, 0x05}));
}

TEST_F(EncodePageTool, GreyPageBecomesGreyJpeg) {
    std::string pixels(100 * 130, '\0');
    // Rows alternate between 0 to 99 and 100 to 199. JPEG is lossy, so only the size and the
    // channel count are checked below.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<char>(i % 200);
    const std::string in = write("in.pgm", "P5 100 130 255\n" + pixels);
    const auto r = run({"--format", "jpg", "--pixeltype", "1", in, (dir / "o.jpg").string()});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    const auto decoded = test::decodeJpeg(read("o.jpg"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 100);
    EXPECT_EQ(decoded->height, 130);
    EXPECT_EQ(decoded->channels, 1);
}

// A file is encoded where it lies, mapped into memory; input that cannot be mapped (a pipe) is read in
// bands, as the agent's are, a JPEG's strips encoded while later bands are read. Either way the file
// is the one the whole page gives, in either format.
TEST_F(EncodePageTool, AMappedFileAndBandsFromAPipeGiveTheWholePagesFile) {
    constexpr int width = 640, height = 1200; // many strips, each of several bands
    std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        // A diagonal ramp plus noise of 0 to 15. The largest value is (639 + 1199) / 8 + 15 = 244,
        // so no sample wraps round a byte. The generator starts from a fixed number and gives the
        // same page on every run.
        pixels[i] = static_cast<char>((i / 3 % width + i / (3 * width)) / 8 + (noise >> 28));
    }
    const std::string file = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n" + pixels;
    const std::string regular = write("in.ppm", file);
    const std::string pipe = (dir / "in.fifo").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN); // a tool that stops reading fails the test, not the test program
    PageBuf page(width, height, width * 3, 8, 24, 3, 2, true, std::nullopt);
    page.put({reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()}, 0, height);
    const auto image = page.image();
    ASSERT_TRUE(image);
    for (const char* format : {"jpg", "png"}) {
        // The reference is made from the whole page in memory, once for each format. The
        // comparison is exact, so the encoder's output must not depend on how the rows arrive.
        const auto whole = Encode::page(*image, format, Encode::colour);
        ASSERT_TRUE(whole);
        for (const std::string& in : {regular, pipe}) {
            std::thread writer;
            // Opening a pipe for writing waits until someone opens it for reading, so the writer
            // needs its own thread while run() starts the tool. What is read from a pipe is gone,
            // so each format gets a new writer.
            if (in == pipe) writer = std::thread([&] { std::ofstream(pipe, std::ios::binary) << file; });
            const std::string out = std::string("o.") + format;
            const auto r = run({"--format", format, "--pixeltype", "2", in, (dir / out).string()});
            // Joined before the assertion, which returns on failure: destroying a thread that is
            // still joinable ends the whole test program.
            if (writer.joinable()) writer.join();
            ASSERT_EQ(r.exitStatus, 0) << in << ": " << r.output;
            EXPECT_TRUE(read(out) == *whole) << in << " " << format;
        }
    }
}

} // namespace
} // namespace mscan
