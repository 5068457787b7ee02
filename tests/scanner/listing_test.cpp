// The pieces of the back-end that are rules: the scanner choice, the listing's JSON, the reading of
// a scan request.
#include "base/preferences.h"
#include "scanner/default_scanner.h"
#include "scanner/device_listing.h"
#include "scanner/scan_request.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace mscan {
namespace {

// Exercises three sets of rules with plain values and no scanner or server. The listing tests hand
// Device vectors to static functions and compare the results exactly. The default scanner test
// goes through a Preferences object on a temporary file, since what is stored and what is read
// back differ. The request tests run a table of parameter maps through ScanRequest::from and check
// both the parsed fields and the log line built from them.
TEST(DeviceListing, JsonQuotesEveryFieldAsAString) {
    // The index is a number here but comes out as the string "0", and the comma-separated
    // resolutions stay one string instead of becoming an array.
    std::vector<Device> devices{{0, "Flatbed A", "75,150,300,600"}, {1, "Скенер", "default"}};
    EXPECT_EQ(DeviceListing::json(devices),
              R"([["0","Flatbed A","75,150,300,600"],["1","Скенер","default"]])");
    EXPECT_EQ(DeviceListing::json({}), "[]");
}

TEST(DeviceListing, QuotingEscapesControlsQuoteAndBackslashOnly) {
    EXPECT_EQ(DeviceListing::quoted("a\"b\\c\td\ne\x01\x1f"), R"("a\"b\\c\u0009d\u000ae\u0001\u001f")");
    // Escaping of controls stops at 0x1f: 0x7f, the slash and multi-byte UTF-8 pass through as
    // they are.
    EXPECT_EQ(DeviceListing::quoted("Épson / €\x7f"), "\"Épson / €\x7f\"");
}

TEST(DeviceListing, FilterKeepsIndexesAndMatchesNamesExactly) {
    std::vector<Device> devices{
        {0, "A", "default"}, {1, "B", "75"}, {2, "b", "default"}, {3, "B", "default"}};
    EXPECT_EQ(DeviceListing::filter(devices, ""), devices);
    EXPECT_EQ(DeviceListing::filter(devices, "AUTOMATIC"), devices);
    // Both devices named B survive and keep their indexes 1 and 3 instead of being renumbered from
    // 0; "b" differs by case and drops out.
    EXPECT_EQ(DeviceListing::filter(devices, "B"),
              (std::vector<Device>{{1, "B", "75"}, {3, "B", "default"}}));
    // An unknown name gives an empty list, with no fallback to all devices.
    EXPECT_TRUE(DeviceListing::filter(devices, "C").empty());
}

TEST(DefaultScanner, StoredChoiceIsTrimmedAndAutomaticInAnyCase) {
    // The process id keeps test processes running at the same time off each other's file.
    auto file =
        std::filesystem::temp_directory_path() / ("mscan-default-" + std::to_string(getpid()) + ".conf");
    Preferences preferences(file);
    EXPECT_EQ(DefaultScanner::get(preferences), "");
    DefaultScanner::set(preferences, "  Flatbed A\t");
    // Trimming happens on reading, so the raw preference can still carry the blanks.
    EXPECT_EQ(DefaultScanner::get(preferences), "Flatbed A");
    EXPECT_EQ(preferences.string("DefaultScanner"), "  Flatbed A\t"); // stored unchanged
    // Blanks alone trim to an empty string, which counts as automatic.
    DefaultScanner::set(preferences, "   ");
    EXPECT_TRUE(DefaultScanner::isAuto(DefaultScanner::get(preferences)));
    for (const char* automatic : {"", "Automatic", "automatic", "AUTOMATIC"})
        EXPECT_TRUE(DefaultScanner::isAuto(automatic));
    // isAuto matches the whole string and does not trim: "Automatic " with its trailing space is a
    // scanner name unless it went through get first.
    for (const char* named : {"Auto", "Automatic ", "Automatics"})
        EXPECT_FALSE(DefaultScanner::isAuto(named));
    std::filesystem::remove(file);
}

struct RequestCase {
    // Becomes the test's name suffix, so it must be unique and hold only characters that
    // GoogleTest accepts in names.
    std::string name;
    QueryParams params;
    std::string logLine;
    // Without a usable value these are -1, 0 and -1. Pixel type needs -1 because 0 is a real
    // choice, black and white.
    int source, resolution, pixelType;
    bool showUI;
    std::string format;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RequestCase.
inline void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ScanRequests, ReadWithDefaults) {
    const auto& c = GetParam();
    auto r = ScanRequest::from(c.params);
    // Checked apart from the fields because the two can differ: source "-5" stays -5 in the field,
    // yet the line reports it as missing.
    EXPECT_EQ(r.logLine(), c.logLine);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.resolution, c.resolution);
    EXPECT_EQ(r.pixelType, c.pixelType);
    EXPECT_EQ(r.showUI, c.showUI);
    EXPECT_EQ(r.format, c.format);
}

// Unusable input falls back to the default and the other parameters are still read. A leading plus
// is accepted, so "+75" gives 75, but a leading space is not, so " 1" gives -1. Source 99999999999
// does not fit an int and gives -1, resolution "-5" gives 0, and pixel type 3 is past the last
// valid value, 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanRequests,
    ::testing::Values(
        RequestCase{"Nothing",
                    {},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, png.",
                    -1,
                    0,
                    -1,
                    false,
                    "png"},
        RequestCase{
            "Full",
            {{"source", "0"}, {"format", "jpg"}, {"pixeltype", "2"}, {"resolution", "300"}, {"key", "k"}},
            "Сканиране: source=0, доп.настройка не, резолюция 300, цветно, jpg.",
            0,
            300,
            2,
            false,
            "jpg"},
        RequestCase{"SignedNumbers",
                    {{"source", "+1"}, {"pixeltype", "+0"}, {"resolution", "+75"}},
                    "Сканиране: source=1, доп.настройка не, резолюция 75, ч-б, png.",
                    1,
                    75,
                    0,
                    false,
                    "png"},
        RequestCase{"NegativeSource",
                    {{"source", "-5"}, {"pixeltype", "1"}},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, сиво, png.",
                    -5,
                    0,
                    1,
                    false,
                    "png"},
        RequestCase{"NotNumbers",
                    {{"source", "one"}, {"resolution", "high"}, {"pixeltype", "color"}},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, png.",
                    -1,
                    0,
                    -1,
                    false,
                    "png"},
        RequestCase{"OutOfRange",
                    {{"resolution", "-5"}, {"pixeltype", "3"}, {"source", "99999999999"}},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, png.",
                    -1,
                    0,
                    -1,
                    false,
                    "png"},
        RequestCase{"ZeroResolution",
                    {{"resolution", "0"}, {"source", " 1"}},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, png.",
                    -1,
                    0,
                    -1,
                    false,
                    "png"},
        RequestCase{"OnlyTrueOpensThePanel",
                    {{"showui", "1"}},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, png.",
                    -1,
                    0,
                    -1,
                    false,
                    "png"},
        RequestCase{"Panel",
                    {{"showui", "true"}, {"format", "pdf"}},
                    "Сканиране: source=липсва, доп.настройка да, резолюция на скенера, цвят на скенера, pdf.",
                    -1,
                    0,
                    -1,
                    true,
                    "pdf"},
        RequestCase{"UnknownFormatsArePng",
                    {{"format", "jpeg"}},
                    "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, png.",
                    -1,
                    0,
                    -1,
                    false,
                    "png"},
        RequestCase{
            "Mpdf",
            {{"format", "mpdf"}},
            "Сканиране: source=липсва, доп.настройка не, резолюция на скенера, цвят на скенера, mpdf.",
            -1,
            0,
            -1,
            false,
            "mpdf"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

} // namespace
} // namespace mscan
