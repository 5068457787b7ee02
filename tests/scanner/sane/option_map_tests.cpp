/*
 * Feeds SaneMap's static functions literal names, lists and ranges and compares what they return,
 * with no scanner or backend involved. Source and mode names are turned into unit and pixel types,
 * and a pixel type with a mode list is turned back into one of the listed names. Option
 * constraints become sets of resolutions or the nearest permitted value, and a device's name and
 * type give its transport. Where nothing fits, the expected answer is an empty optional or an
 * empty set, not a default. The tests share no state and can run in any order.
 */
#include "scanner/sane/option_map.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

// Names may hold words of two kinds. "Transparency Negative" must read as negative, so that word
// outranks "Transparency", and "Document Table" is a flatbed, so "Document" alone does not mean a
// feeder.
TEST(SaneMap, SourcesReadAsUnitTypes) {
    using T = FunctionalUnitType;
    struct Case {
        const char* source;
        std::optional<T> type;
    } cases[] = {
        {"Flatbed", T::flatbed},
        {"ADF", T::documentFeeder},
        {"Automatic Document Feeder", T::documentFeeder},
        {"ADF Front", T::documentFeeder},
        {"ADF Duplex", T::documentFeeder},
        {"Transparency Adapter", T::positiveTransparency},
        {"Slide", T::positiveTransparency},
        {"Negative Film", T::negativeTransparency},
        {"Transparency Negative", T::negativeTransparency},
        {"Document Table", T::flatbed},
        {"Camera", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SaneMap::unitTypeForSource(c.source), c.type) << c.source;
}

// Colour words outrank binary ones, and so do gray words: "Dithered" alone is black and white, but
// "Gray Dither" is gray and "Color Dithered" is colour.
TEST(SaneMap, ModesReadAsPixelTypes) {
    using P = PixelDataType;
    struct Case {
        const char* mode;
        std::optional<P> type;
    } cases[] = {
        {"Lineart", P::bw},
        {"Line Art", P::bw},
        {"Binary", P::bw},
        {"Halftone", P::bw},
        {"Dithered", P::bw},
        {"Black & White", P::bw},
        {"Monochrome", P::bw},
        {"Gray", P::gray},
        {"Grayscale", P::gray},
        {"Gray Dither", P::gray},
        {"Gray[Error Diffusion]", P::gray},
        {"Color", P::rgb},
        {"24bit Color", P::rgb},
        // Three channels of one bit each: colour pages, never black and white ones.
        {"Color Lineart", P::rgb},
        {"Color Halftone", P::rgb},
        {"Color Dithered", P::rgb},
        {"Infrared", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SaneMap::pixelTypeForMode(c.mode), c.type) << c.mode;
}

// Mode lists as scanners of several makes offer them: the plain mode of a kind wherever it stands
// in the list, a variant only when the kind has no plain mode.
TEST(SaneMap, ModeForAPixelTypeIsThePlainOneOfItsKind) {
    using Modes = std::vector<std::string>;
    using Mode = std::optional<std::string>;
    // bw, gray and rgb hold the name expected for each pixel type, spelled as in the list
    // ("GREYSCALE" stays in capitals). A bit count makes a variant only beside a plainer name:
    // "Color" beats "48bit Color", yet "24bit Color" is chosen over "24bit Color[Fast]".
    struct Case {
        const char* scanner;
        Modes modes;
        Mode bw, gray, rgb;
    } cases[] = {
        {"halftone first", {"Halftone", "Lineart", "Gray", "Color"}, "Lineart", "Gray", "Color"},
        {"colour binary modes before colour",
         {"Lineart", "Halftone", "Gray", "Color Lineart", "Color Halftone", "Color"},
         "Lineart",
         "Gray",
         "Color"},
        {"dithered and deep variants first",
         {"Dithered", "Lineart", "16bit Gray", "Gray", "48bit Color", "Color"},
         "Lineart",
         "Gray",
         "Color"},
        {"spelled out",
         {"Black & White", "Gray[Error Diffusion]", "True Gray", "24bit Color[Fast]", "24bit Color"},
         "Black & White",
         "True Gray",
         "24bit Color"},
        {"other spellings, any case",
         {"LINE ART", "Gray Dither", "GREYSCALE", "Colour Dithered", "RGB"},
         "LINE ART",
         "GREYSCALE",
         "RGB"},
        {"variants only",
         {"Halftone", "Gray Dither", "Color Halftone"},
         "Halftone",
         "Gray Dither",
         "Color Halftone"},
        // SANE's test backend: black and white is grey at one bit, chosen by the caller.
        {"no black and white mode", {"Gray", "Color"}, std::nullopt, "Gray", "Color"},
        {"no mode option", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // For {"Gray", "Color"} this must be empty and not "Gray", so that the caller can tell
        // that black and white needs another way.
        EXPECT_EQ(SaneMap::modeFor(PixelDataType::bw, c.modes), c.bw) << c.scanner;
        EXPECT_EQ(SaneMap::modeFor(PixelDataType::gray, c.modes), c.gray) << c.scanner;
        EXPECT_EQ(SaneMap::modeFor(PixelDataType::rgb, c.modes), c.rgb) << c.scanner;
    }
}

TEST(SaneMap, ResolutionSetsOfListsAndRanges) {
    // The input is out of order, but the result is a set and so sorted. With a list, whatever the
    // scanner offers is also preferred.
    auto list = SaneMap::resolutionSets(std::vector<double>{150, 75, 300, 600});
    EXPECT_EQ(list.supported, (std::set<int>{75, 150, 300, 600}));
    EXPECT_EQ(list.preferred, list.supported);

    // The test backend's range: every dpi from 1 to 1200, the usual ones preferred.
    auto range = SaneMap::resolutionSets(OptionRange{1, 1200, 1});
    EXPECT_EQ(range.supported.size(), 1200u);
    EXPECT_EQ(range.preferred, (std::set<int>{75, 100, 150, 200, 300, 600, 1200}));

    // Only the usual values that lie inside the range, and on its steps.
    EXPECT_EQ(SaneMap::resolutionSets(OptionRange{100, 600, 100}).preferred,
              (std::set<int>{100, 200, 300, 600}));
    // A step of 0 means no steps, so 75 and 150 qualify; 600 and 1200 lie above the maximum of
    // 400.
    EXPECT_EQ(SaneMap::resolutionSets(OptionRange{50, 400, 0}).preferred,
              (std::set<int>{75, 100, 150, 200, 300}));
    // An option without a constraint offers no resolutions at all.
    EXPECT_TRUE(SaneMap::resolutionSets(std::monostate{}).supported.empty());
}

TEST(SaneMap, NearestAllowedValue) {
    // The higher value stands first, so simply keeping the first of two equally near ones would
    // fail here.
    EXPECT_EQ(SaneMap::nearestAllowed(std::vector<double>{300, 200}, 250), 200); // equally near: the lower
    EXPECT_EQ(SaneMap::nearestAllowed(std::vector<double>{240, 300}, 250), 240);
    // 125 lies 25 from both 100 and 150, and the lower step wins here too; 130 is nearer to 150.
    EXPECT_EQ(SaneMap::nearestAllowed(OptionRange{50, 600, 50}, 125), 100);
    EXPECT_EQ(SaneMap::nearestAllowed(OptionRange{50, 600, 50}, 130), 150);
    // A wish beyond the range ends at its limit.
    EXPECT_EQ(SaneMap::nearestAllowed(OptionRange{50, 600, 0}, 2400), 600);
}

// The "net:" prefix decides before anything after it: a remote scanner on "libusb" is still
// reached over the network, and a remote test device is not "virtual". A name and type that tell
// nothing, as with "pixma:04A91234", give no transport.
TEST(SaneMap, TransportFromDeviceName) {
    EXPECT_EQ(SaneMap::transportFor("genesys:libusb:001:004", "flatbed scanner"), "USB");
    EXPECT_EQ(SaneMap::transportFor("net:192.0.2.7:test:0", "virtual device"), "TCP/IP");
    EXPECT_EQ(SaneMap::transportFor("net:192.0.2.7:genesys:libusb:001:004", "flatbed scanner"), "TCP/IP");
    EXPECT_EQ(SaneMap::transportFor("escl:http://127.0.0.1:8080", "flatbed scanner"), "TCP/IP");
    EXPECT_EQ(SaneMap::transportFor("test:0", "virtual device"), "virtual");
    EXPECT_EQ(SaneMap::transportFor("pixma:04A91234", "multi-function peripheral"), std::nullopt);
}

} // namespace
} // namespace mscan
