/*
 * Translates the free-form texts and constraints of SANE options into the scanner's own types, and
 * picks values to set in return. Texts are lower-cased and searched for known words, so the order
 * of the tests decides when a text holds several. `modeFor` builds on `pixelTypeForMode` and
 * prefers exact plain names. The numeric functions accept a list of values or a range with a step,
 * and treat other constraints as giving no information.
 */
#include "scanner/sane/option_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace mscan::SaneMap {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Lower case without spaces, '-' and '_': "Line Art", "LineArt" and "line-art" read alike.
std::string compact(std::string_view text) {
    std::string out;
    for (char c : lower(text)) {
        if (c != ' ' && c != '-' && c != '_') out += c;
    }
    return out;
}

// The names in these sets must be written as compact() leaves them, in lower case without spaces,
// '-' or '_', or they can never match.
bool isPlain(PixelDataType type, std::string_view mode) {
    static const std::set<std::string> bw{"lineart",     "binary", "black&white", "blackandwhite",
                                          "black/white", "b&w",    "bw",          "monochrome"};
    static const std::set<std::string> gray{"gray",     "grey",     "grayscale",     "greyscale",
                                            "8bitgray", "8bitgrey", "8bitgrayscale", "8bitgreyscale",
                                            "truegray", "truegrey"};
    static const std::set<std::string> rgb{"color",       "colour",   "rgb",       "24bitcolor",
                                           "24bitcolour", "24bitrgb", "truecolor", "truecolour"};
    const auto& names = type == PixelDataType::bw ? bw : type == PixelDataType::gray ? gray : rgb;
    return names.count(compact(mode)) > 0;
}

} // namespace

std::optional<FunctionalUnitType> unitTypeForSource(std::string_view source) {
    std::string s = lower(source);
    // Negative before transparency: "Transparency Negative" is a negative unit.
    if (has(s, "negative")) return FunctionalUnitType::negativeTransparency;
    // Tested before the film words, so a source naming both a feeder and a transparency unit
    // counts as a feeder.
    if (has(s, "adf") || has(s, "feeder") || has(s, "duplex") || has(s, "automatic document")) {
        return FunctionalUnitType::documentFeeder;
    }
    if (has(s, "transparency") || has(s, "slide") || has(s, "positive") || has(s, "film") || has(s, "tma")) {
        return FunctionalUnitType::positiveTransparency;
    }
    if (has(s, "flatbed") || has(s, "glass") || has(s, "platen") || has(s, "document table") ||
        s == "normal") {
        return FunctionalUnitType::flatbed;
    }
    return std::nullopt;
}

std::optional<PixelDataType> pixelTypeForMode(std::string_view mode) {
    std::string m = compact(mode);
    if (has(m, "color") || has(m, "colour") || has(m, "rgb")) return PixelDataType::rgb;
    if (has(m, "gray") || has(m, "grey")) return PixelDataType::gray;
    // "bw" must be the whole text, since two letters could turn up inside an unrelated word.
    if (has(m, "lineart") || has(m, "binary") || has(m, "halftone") || has(m, "dither") || has(m, "black") ||
        has(m, "monochrome") || has(m, "b&w") || m == "bw") {
        return PixelDataType::bw;
    }
    return std::nullopt;
}

// From "Halftone", "Lineart" for black and white this returns "Lineart": "Halftone" is only
// remembered as the fallback, and wins when no plain mode follows.
std::optional<std::string> modeFor(PixelDataType type, const std::vector<std::string>& modes) {
    const std::string* first = nullptr;
    for (const auto& mode : modes) {
        if (pixelTypeForMode(mode) != type) continue;
        if (isPlain(type, mode)) return mode;
        if (!first) first = &mode;
    }
    if (!first) return std::nullopt;
    return *first;
}

ResolutionSets resolutionSets(const OptionConstraint& constraint) {
    ResolutionSets sets;
    if (const auto* list = std::get_if<std::vector<double>>(&constraint)) {
        for (double v : *list) {
            if (v > 0) sets.supported.insert(static_cast<int>(std::lround(v)));
        }
        sets.preferred = sets.supported;
        return sets;
    }
    const auto* range = std::get_if<OptionRange>(&constraint);
    // An inverted range, or one without a positive value, leaves both sets empty.
    if (!range || range->max < range->min || range->max <= 0) return sets;
    double min = std::max(range->min, 1.0);
    double step = range->step > 0 ? range->step : 1.0;
    // Steps count from the range's own minimum, with a small tolerance for fractions. For 100 to
    // 600 in steps of 100, 150 gives k = 0.5 and is refused, while 300 gives k = 2 and is kept.
    auto onGrid = [&](double v) {
        if (v < range->min - 1e-6 || v > range->max + 1e-6) return false;
        double k = (v - range->min) / step;
        return std::abs(k - std::round(k)) < 1e-6;
    };
    for (int usual : usualResolutions) {
        // A range without a step allows every value between its ends, so a usual value counts even
        // where a fractional minimum puts it off the assumed step of 1.
        if (onGrid(usual) || (range->step <= 0 && usual >= range->min && usual <= range->max)) {
            sets.preferred.insert(usual);
        }
    }
    // 75 to 1200 in steps of 1 makes 1126 values and is listed in full; 1 to 25000 exceeds the
    // limit and gets the usual values plus 1 and 25000.
    double count = (range->max - min) / step + 1;
    if (count <= static_cast<double>(maxListedResolutions)) {
        // Starts at the range's real minimum, not the raised one, to stay on its steps; values
        // that round below 1 are left out.
        for (double v = range->min; v <= range->max + 1e-6; v += step) {
            long r = std::lround(v);
            if (r >= 1) sets.supported.insert(static_cast<int>(r));
        }
    } else {
        sets.supported = sets.preferred;
        sets.supported.insert(static_cast<int>(std::lround(min)));
        sets.supported.insert(static_cast<int>(std::lround(range->max)));
    }
    return sets;
}

// With an empty list or no list or range, `wanted` comes back unchanged.
double nearestAllowed(const OptionConstraint& constraint, double wanted) {
    if (const auto* list = std::get_if<std::vector<double>>(&constraint)) {
        if (list->empty()) return wanted;
        std::vector<double> sorted = *list;
        std::sort(sorted.begin(), sorted.end());
        double best = sorted.front();
        for (double v : sorted) {
            // In ascending order, the strict comparison keeps the lower of two equally near
            // values: 200 between 100 and 300 gives 100.
            if (std::abs(v - wanted) < std::abs(best - wanted)) best = v;
        }
        return best;
    }
    if (const auto* range = std::get_if<OptionRange>(&constraint)) {
        // std::clamp needs its upper bound not below its lower one, so an inverted range collapses
        // to its minimum.
        double v = std::clamp(wanted, range->min, std::max(range->min, range->max));
        if (range->step > 0) {
            // Round half down, so that of two equally near steps the lower wins.
            double k = std::ceil((v - range->min) / range->step - 0.5);
            // The last step may pass the maximum: from 0 to 280 in steps of 100, 280 rounds to k =
            // 3, or 300, and is cut back to 280.
            v = std::min(range->min + k * range->step, range->max);
        }
        return v;
    }
    return wanted;
}

std::optional<std::string> transportFor(std::string_view saneName, std::string_view saneType) {
    std::string name = lower(saneName);
    // Without a ':' the whole name counts as the backend. The network test comes first, so
    // "net:host:genesys:libusb:001:004" gives "TCP/IP" although it contains "usb".
    std::string backend = name.substr(0, name.find(':'));
    // A device shared by another computer is reached over the network, whatever its own port there.
    if (backend == "net" || backend == "escl" || backend == "airscan" || has(name, "http:") ||
        has(name, "https:") || has(name, "tcp")) {
        return "TCP/IP";
    }
    if (has(name, "usb")) return "USB";
    if (has(lower(saneType), "virtual")) return "virtual";
    return std::nullopt;
}

} // namespace mscan::SaneMap
