// A unit's settings written back to a device, over a backend of this folder's own whose mode list
// each case names (SANE's test backend offers only "Gray" and "Color").

#include "scanner/backend_loader/backend_library.h"
#include "scanner/sane/sane_options.h"
#include "scanner/sane/sane_units.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>
#include <string>

namespace mscan {
namespace {

class UnitsApplied : public ::testing::Test {
protected:
    // Loaded as the session helper loads a device's backend.
    static BackendLibrary& backend() {
        static BackendLibrary library("modes", BackendLibrary::searchPath(MSCAN_MODE_BACKEND_DIR));
        return library;
    }

    // Opens the device with `modes` ("|" between them) set to `mode`, and at `depth` when given.
    void open(const std::string& modes, const std::string& mode, std::optional<int> depth) {
        handle.reset();
        setenv("MSCAN_MODES", modes.c_str(), 1);
        SANE_Status status = SANE_STATUS_GOOD;
        std::string failure;
        handle = backend().open("modes-0", status, failure);
        ASSERT_TRUE(handle) << sane::statusText(status) << " " << failure;
        ASSERT_TRUE(SaneOptions::setText(*handle, "mode", mode)) << mode;
        if (depth) {
            ASSERT_TRUE(SaneOptions::setNumber(*handle, "depth", *depth));
        }
    }
    FunctionalUnit described() { return SaneUnits::describe(*handle, SaneUnits::sources(*handle)); }
    std::optional<std::string> mode() { return SaneOptions::text(*handle, "mode"); }
    std::optional<double> depth() { return SaneOptions::number(*handle, "depth"); }

    std::unique_ptr<sane::ScanHandle> handle;
};

// A request that leaves the pixel type to the scanner writes back the unit as it was described:
// the scanner keeps its mode, halftone, dithered or unknown as it may be, and its depth.
TEST_F(UnitsApplied, ADescribedUnitKeepsItsModeAndDepth) {
    struct Case {
        const char* modes;
        const char* mode;
        std::optional<int> depth;
    } cases[] = {
        {"Lineart|Halftone|Gray|Color", "Halftone", std::nullopt},
        {"Lineart|Gray|Gray Dither|Color", "Gray Dither", std::nullopt},
        {"Lineart|Halftone|Gray|Color Lineart|Color Halftone|Color", "Color Halftone", std::nullopt},
        // Grey at one bit is described as black and white; the Lineart mode is not put in its place.
        {"Lineart|Gray|Color", "Gray", 1},
        // A mode without a known kind is described by its frame format.
        {"Gray|Infrared|Color", "Infrared", 8},
        {"Gray|Color", "Color", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(open(c.modes, c.mode, c.depth));
        auto depthBefore = depth();
        SaneUnits::apply(*handle, described());
        EXPECT_EQ(mode(), std::string(c.mode));
        EXPECT_EQ(depth(), depthBefore);
    }
}

// Another pixel type than the current mode's switches to the plain mode of that kind, wherever the
// scanner lists it, at the depth the unit asks for.
TEST_F(UnitsApplied, AnotherPixelTypeSwitchesToThePlainMode) {
    using P = PixelDataType;
    struct Case {
        const char* modes;
        const char* from;
        P type;
        int bitDepth;
        const char* mode;
        std::optional<double> depth; // none: off in that mode
    } cases[] = {
        {"Halftone|Lineart|Gray|Color", "Color", P::bw, 1, "Lineart", std::nullopt},
        {"Lineart|Gray Dither|Gray|Color", "Lineart", P::gray, 8, "Gray", 8},
        {"Lineart|Color Lineart|Color Halftone|Color", "Lineart", P::rgb, 8, "Color", 8},
        {"Color Halftone|Halftone|Gray|Color", "Color Halftone", P::bw, 1, "Halftone", std::nullopt},
        // Without a black and white mode: the plain grey one at one bit.
        {"Gray Dither|Gray|Color", "Color", P::bw, 1, "Gray", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.mode);
        ASSERT_NO_FATAL_FAILURE(open(c.modes, c.from, std::nullopt));
        FunctionalUnit unit = described();
        unit.pixelDataType = c.type;
        unit.bitDepth = c.bitDepth;
        SaneUnits::apply(*handle, unit);
        EXPECT_EQ(mode(), std::string(c.mode));
        EXPECT_EQ(depth(), c.depth);
    }
}

} // namespace
} // namespace mscan
