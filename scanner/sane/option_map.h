#pragma once
// How SANE's well-known options read as functional-unit settings: `source` values as unit types,
// `mode` values as pixel data types, `resolution` constraints as resolution sets, and the
// transport a device name reveals. Pure functions, no SANE calls.

#include "scanner/device/device_option.h"
#include "scanner/device/device_types.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::SaneMap {

// The resolutions a range offers first, where they lie on it.
inline constexpr int usualResolutions[] = {75, 100, 150, 200, 300, 600, 1200};
// A range is listed value by value up to this many values; wider ranges list their usual values
// and the ends only.
inline constexpr std::size_t maxListedResolutions = 20000;

// "Flatbed" → flatbed, "ADF", "Automatic Document Feeder", "ADF Duplex" … → feeder,
// "Transparency Adapter" → positive transparency, "Negative Film" → negative; none for others.
std::optional<FunctionalUnitType> unitTypeForSource(std::string_view source);

// The kind of pixels a `mode` value gives, read case-blind from the words in it: a colour word
// ("Color", "Colour", "RGB") → colour, else a grey word ("Gray", "Grey") → grey, else "Lineart",
// "Binary", "Halftone", "Dither", "Black", "Monochrome", "B&W" → black and white; none for others
// ("Infrared"). So "Color Lineart", "Color Halftone" and "Color Dithered" are colour: they scan
// three channels of one bit each, pages in colour that a request for black and white must not get.
// Likewise "Gray Dither" is grey. These are the variants that `modeFor` passes over.
std::optional<PixelDataType> pixelTypeForMode(std::string_view mode);

// The mode to set for pixels of `type` among a device's `modes`: the first plain one of that kind,
// else the first of that kind at all (a halftone, dithered or deep variant); none when no mode
// gives that kind. Plain modes, case-blind and with spaces, '-' and '_' left out:
//   black and white  "Lineart" ("Line Art", "LineArt"), "Binary", "Black & White", "B&W", "BW",
//                    "Monochrome";
//   grey             "Gray", "Grey", "Grayscale", "Greyscale", "8bit Gray", "True Gray";
//   colour           "Color", "Colour", "RGB", "24bit Color", "True Color".
// "16bit Gray" or "48bit Color" are not plain: a request asks for eight bits a sample.
std::optional<std::string> modeFor(PixelDataType type, const std::vector<std::string>& modes);

struct ResolutionSets {
    std::set<int> preferred;
    std::set<int> supported;
};
// A list is both sets; a range supports every value on its steps and prefers the usual ones
// among them.
ResolutionSets resolutionSets(const OptionConstraint& constraint);

// The value of `constraint` nearest to `wanted` (the lower of two equally near ones).
double nearestAllowed(const OptionConstraint& constraint, double wanted);

// "USB", "TCP/IP" or "virtual" from SANE's device name and type; none when unknown.
std::optional<std::string> transportFor(std::string_view saneName, std::string_view saneType);

} // namespace mscan::SaneMap
