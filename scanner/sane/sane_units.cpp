/*
 * Translates between the named options of a SANE handle and the fields of a FunctionalUnit, in
 * both directions. sources() comes first: it maps the device's source values to unit types, and
 * its result is handed to describe() and select(). describe() reads the options into a fresh unit;
 * apply() writes a unit back, mode before depth, then resolution and scan area. Nothing is kept
 * here between calls: the helpers ask the handle again each time, because writing one option can
 * change what another offers.
 */
#include "scanner/sane/sane_units.h"

#include "scanner/sane/option_map.h"
#include "scanner/sane/sane_options.h"

#include <algorithm>
#include <cmath>

namespace mscan::SaneUnits {

namespace {

std::vector<std::string> textList(const sane::Handle& handle, const std::string& name) {
    if (const SANE_Option_Descriptor* d = SaneOptions::active(handle, name)) {
        OptionConstraint c = SaneOptions::constraintOf(*d);
        if (auto* list = std::get_if<std::vector<std::string>>(&c)) return *list;
    }
    return {};
}

// A word list is returned as it is, while a range is tried at 1, 8 and 16 only: 8 to 16 gives {8,
// 16}, and 2 to 4 gives nothing.
std::vector<double> numberList(const sane::Handle& handle, const std::string& name) {
    if (const SANE_Option_Descriptor* d = SaneOptions::active(handle, name)) {
        OptionConstraint c = SaneOptions::constraintOf(*d);
        if (auto* list = std::get_if<std::vector<double>>(&c)) return *list;
        if (auto* range = std::get_if<OptionRange>(&c)) {
            std::vector<double> values;
            for (double v : {1.0, 8.0, 16.0}) {
                if (v >= range->min && v <= range->max) values.push_back(v);
            }
            return values;
        }
    }
    return {};
}

// The range of a geometry option in millimetres; none when absent or not in millimetres.
std::optional<OptionRange> geometryRange(const sane::Handle& handle, const std::string& name) {
    const SANE_Option_Descriptor* d = SaneOptions::active(handle, name);
    // Edges measured in pixels must not be mixed with millimetres. Without a range for both
    // bottom-right edges, describeGeometry() sets no sizes and apply() leaves the scan area alone.
    if (!d || d->unit != SANE_UNIT_MM) return std::nullopt;
    OptionConstraint c = SaneOptions::constraintOf(*d);
    if (auto* range = std::get_if<OptionRange>(&c)) return *range;
    return std::nullopt;
}

// The first option that reads as a boolean decides, the loaded names before the empty ones, whose
// value is inverted: adf-empty set to true returns false. No value means no sensor, which is not
// the same as an empty feeder.
std::optional<bool> documentSensor(const sane::Handle& handle) {
    for (const auto& name : loadedSensors) {
        if (auto v = SaneOptions::boolean(handle, name)) return *v;
    }
    for (const auto& name : emptySensors) {
        if (auto v = SaneOptions::boolean(handle, name)) return !*v;
    }
    return std::nullopt;
}

bool isLineart(const std::string& mode) {
    return SaneMap::pixelTypeForMode(mode) == PixelDataType::bw;
}

struct Pixels {
    PixelDataType type = PixelDataType::gray;
    int depth = 8;
};

// The pixels the current options give: the mode's kind, or the frame format when the mode tells
// none; grey at one bit is black and white.
Pixels currentPixels(const sane::Handle& handle) {
    Pixels pixels;
    auto depth = SaneOptions::number(handle, "depth");
    pixels.depth = depth ? static_cast<int>(*depth) : 8;
    SANE_Parameters params{};
    bool haveParams = handle.parameters(params) == SANE_STATUS_GOOD;
    if (auto mode = SaneOptions::text(handle, "mode"); mode && SaneMap::pixelTypeForMode(*mode)) {
        pixels.type = *SaneMap::pixelTypeForMode(*mode);
        // The depth option may still hold the value of another mode, such as 8, so a black and
        // white mode overrides it.
        if (pixels.type == PixelDataType::bw) pixels.depth = 1;
    } else if (haveParams) {
        pixels.type = params.format == SANE_FRAME_GRAY ? PixelDataType::gray : PixelDataType::rgb;
        pixels.depth = params.depth;
    }
    if (pixels.type == PixelDataType::gray && pixels.depth == 1) pixels.type = PixelDataType::bw;
    return pixels;
}

} // namespace

Sources sources(const sane::Handle& handle) {
    Sources result;
    for (const auto& value : textList(handle, "source")) {
        auto type = SaneMap::unitTypeForSource(value);
        // The first value of a type wins and unknown values are skipped, so types keeps the
        // device's order without duplicates.
        if (!type || result.values.count(*type)) continue;
        result.types.push_back(*type);
        result.values[*type] = value;
    }
    // Keeps types from ever being empty, which describe() and select() need for front(). values
    // stays empty here, and select() takes that to mean there is nothing to switch.
    if (result.types.empty()) result.types.push_back(FunctionalUnitType::flatbed);
    return result;
}

namespace {

// The kinds of pixels and depths the unit offers, and the ones it is set to.
void describePixels(const sane::Handle& handle, FunctionalUnit& unit) {
    auto modes = textList(handle, "mode");
    bool hasLineart = std::any_of(modes.begin(), modes.end(), isLineart);
    for (const auto& mode : modes) {
        if (auto type = SaneMap::pixelTypeForMode(mode)) unit.supportedPixelDataTypes.insert(*type);
    }
    for (double depth : numberList(handle, "depth"))
        unit.supportedBitDepths.insert(static_cast<int>(depth));
    // Lineart is one bit even where the depth option does not list it: depths 8 and 16 become {1,
    // 8, 16}.
    if (hasLineart) unit.supportedBitDepths.insert(1);
    if (unit.supportedBitDepths.empty()) unit.supportedBitDepths.insert(8);
    // Black and white without a Lineart mode is grey at one bit.
    if (unit.supportedPixelDataTypes.count(PixelDataType::gray) && unit.supportedBitDepths.count(1)) {
        unit.supportedPixelDataTypes.insert(PixelDataType::bw);
    }

    Pixels pixels = currentPixels(handle);
    unit.pixelDataType = pixels.type;
    unit.bitDepth = pixels.depth;
    // With no recognised mode to go by, the unit offers just the type it is set to, so this has to
    // follow currentPixels().
    if (unit.supportedPixelDataTypes.empty()) unit.supportedPixelDataTypes.insert(unit.pixelDataType);
}

// The unit's whole size and the area it is set to scan, where the device names its edges.
void describeGeometry(const sane::Handle& handle, FunctionalUnit& unit) {
    auto tlx = geometryRange(handle, SANE_NAME_SCAN_TL_X), tly = geometryRange(handle, SANE_NAME_SCAN_TL_Y);
    auto brx = geometryRange(handle, SANE_NAME_SCAN_BR_X), bry = geometryRange(handle, SANE_NAME_SCAN_BR_Y);
    if (!brx || !bry) return;
    unit.physicalSizeMm = {brx->max - (tlx ? tlx->min : 0.0), bry->max - (tly ? tly->min : 0.0)};
    double x = SaneOptions::number(handle, SANE_NAME_SCAN_TL_X).value_or(0);
    double y = SaneOptions::number(handle, SANE_NAME_SCAN_TL_Y).value_or(0);
    double right = SaneOptions::number(handle, SANE_NAME_SCAN_BR_X).value_or(brx->max);
    double bottom = SaneOptions::number(handle, SANE_NAME_SCAN_BR_Y).value_or(bry->max);
    // SANE holds two corners, the unit a corner and a size. Corners in the wrong order give a size
    // of 0, not a negative one, and apply() skips such an area.
    unit.scanAreaMm = {x, y, std::max(0.0, right - x), std::max(0.0, bottom - y)};
}

// A feeder's sensor, and A4 among its document types where the unit is large enough for it.
DocumentFeeder describeFeeder(const sane::Handle& handle, const FunctionalUnit& unit) {
    DocumentFeeder feeder;
    auto sensor = documentSensor(handle);
    feeder.hasDocumentSensor = sensor.has_value();
    // Without a sensor the paper is taken to be there; hasDocumentSensor tells this case from a
    // real reading.
    feeder.documentLoaded = sensor.value_or(true);
    feeder.supportedDocumentTypes = {DocumentType::defaultType};
    auto a4 = documentSizeMm(DocumentType::a4);
    if (unit.physicalSizeMm.width + 1e-6 >= a4->width && unit.physicalSizeMm.height + 1e-6 >= a4->height) {
        feeder.supportedDocumentTypes.insert(DocumentType::a4);
    }
    return feeder;
}

} // namespace

FunctionalUnit describe(const sane::Handle& handle, const Sources& sources) {
    FunctionalUnit unit;
    unit.type = sources.types.front();
    if (auto source = SaneOptions::text(handle, "source")) {
        for (const auto& [type, value] : sources.values) {
            if (value == *source) unit.type = type;
        }
    }

    if (const SANE_Option_Descriptor* d = SaneOptions::active(handle, "resolution")) {
        auto sets = SaneMap::resolutionSets(SaneOptions::constraintOf(*d));
        unit.preferredResolutions = std::move(sets.preferred);
        unit.supportedResolutions = std::move(sets.supported);
    }
    // Rounded, not cut off, so 299.99 becomes 300.
    if (auto res = SaneOptions::number(handle, "resolution"))
        unit.resolution = static_cast<int>(std::lround(*res));

    describePixels(handle, unit);
    describeGeometry(handle, unit);
    // Must follow describeGeometry(), since describeFeeder() compares the unit's physical size
    // with A4.
    if (unit.type == FunctionalUnitType::documentFeeder) unit.feeder = describeFeeder(handle, unit);
    return unit;
}

OptionalError select(sane::Handle& handle, const Sources& sources, FunctionalUnitType type) {
    auto it = sources.values.find(type);
    if (it == sources.values.end()) {
        if (sources.values.empty() && type == sources.types.front()) return std::nullopt;
        return DeviceError{DeviceError::Code::invalid,
                           "Няма функционален блок от тип " + std::to_string(static_cast<int>(type))};
    }
    // Writing an option can make a device reload the others, so a source already in place is not
    // written again. An unreadable source differs from any value and is written.
    if (SaneOptions::text(handle, "source") == it->second) return std::nullopt;
    OptionSetResult result = SaneOptions::set(handle, "source", it->second);
    return result.error;
}

void apply(sane::Handle& handle, const FunctionalUnit& unit) {
    // Mode first: it may change which depths and resolutions the device offers. A mode that already
    // gives the unit's pixel type stays, halftone or dithered as the user may have chosen it, and so
    // does the depth unless the unit asks for another.
    Pixels now = currentPixels(handle);
    std::optional<std::string> mode = SaneOptions::text(handle, "mode");
    int depth = unit.bitDepth;
    bool typeChanges = now.type != unit.pixelDataType;
    if (typeChanges) {
        auto modes = textList(handle, "mode");
        std::optional<std::string> wanted = SaneMap::modeFor(unit.pixelDataType, modes);
        // Black and white without a mode of its own is scanned as grey at one bit, the counterpart
        // of what describePixels() offers. If the modes have neither, the mode stays as it is.
        if (!wanted && unit.pixelDataType == PixelDataType::bw) {
            wanted = SaneMap::modeFor(PixelDataType::gray, modes);
            depth = 1;
        }
        if (wanted && mode != wanted) {
            SaneOptions::setText(handle, "mode", *wanted);
            // Read back, as the device may have refused or replaced the value, and the lineart
            // test below must see the mode in force.
            mode = SaneOptions::text(handle, "mode");
        }
    }
    // Looked up only after the mode is written, since that can switch the depth option on or off.
    // A change of type writes the depth even when the number is equal, because the new mode may
    // have brought its own.
    if (const SANE_Option_Descriptor* d = SaneOptions::active(handle, "depth");
        d && SANE_OPTION_IS_SETTABLE(d->cap) && (typeChanges || depth != now.depth)) {
        if (!(mode && isLineart(*mode))) SaneOptions::setNumber(handle, "depth", depth);
    }

    if (unit.resolution > 0) {
        if (const SANE_Option_Descriptor* d = SaneOptions::active(handle, "resolution")) {
            double res = SaneMap::nearestAllowed(SaneOptions::constraintOf(*d), unit.resolution);
            SaneOptions::setNumber(handle, "resolution", res);
        }
    }

    const Rect& area = unit.scanAreaMm;
    if (area.width > 0 && area.height > 0 && geometryRange(handle, SANE_NAME_SCAN_BR_X) &&
        geometryRange(handle, SANE_NAME_SCAN_BR_Y)) {
        auto put = [&](const char* name, double mm) {
            if (auto range = geometryRange(handle, name)) {
                // std::clamp needs its lower bound no higher than its upper one; a range of 10 to
                // 5 is treated as 10 to 10.
                SaneOptions::setNumber(handle, name,
                                       std::clamp(mm, range->min, std::max(range->min, range->max)));
            }
        };
        // Top-left first: some backends refuse a bottom-right above the current top-left.
        put(SANE_NAME_SCAN_TL_X, area.x);
        put(SANE_NAME_SCAN_TL_Y, area.y);
        put(SANE_NAME_SCAN_BR_X, area.x + area.width);
        put(SANE_NAME_SCAN_BR_Y, area.y + area.height);
    }
}

} // namespace mscan::SaneUnits
