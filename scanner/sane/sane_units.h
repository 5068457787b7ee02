#pragma once
// A SANE device's options read as functional units, and a unit's settings written back as options.
// Runs on the SANE thread.

#include "scanner/device/functional_unit.h"
#include "scanner/sane/sane_api.h"

#include <map>
#include <string>
#include <vector>

namespace mscan::SaneUnits {

// Options by which a backend tells whether paper is in its feeder: true means loaded, or, for the
// second list, empty.
inline const std::vector<std::string> loadedSensors{"page-loaded", "paper-loaded", "document-loaded",
                                                    "adf-loaded", "doc-loaded"};
inline const std::vector<std::string> emptySensors{"adf-empty", "paper-out", "no-paper"};

// The units a device offers, each with the `source` value that selects it (the first of several
// sources of one type); one flatbed without a value when the device has no `source` option.
struct Sources {
    std::vector<FunctionalUnitType> types;
    std::map<FunctionalUnitType, std::string> values;
};
Sources sources(const sane::Handle& handle);

// The unit the device's current options describe.
FunctionalUnit describe(const sane::Handle& handle, const Sources& sources);

// Selects the unit of `type`; an error when the device has none or refuses it.
OptionalError select(sane::Handle& handle, const Sources& sources, FunctionalUnitType type);

// Writes the unit's pixel type, bit depth, resolution and scan area to the device's options; the
// device rounds each value to what it supports.
void apply(sane::Handle& handle, const FunctionalUnit& unit);

} // namespace mscan::SaneUnits
