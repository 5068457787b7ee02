#pragma once
// A band a test keeps after its delivery: a copy whose rows are its own, so that the memory they
// arrived in goes back to the scanner as it would once a page has them. (Holding the band itself
// would keep its slot lent and stop the scanner after a few bands.)

#include "scanner/device/band_data.h"

namespace mscan::testing {

inline BandData keptBand(const BandData& band) {
    BandData kept = band;
    if (const auto rows = band.rows()) kept.dataBuffer.emplace(rows->begin(), rows->end());
    kept.dataView = {};
    kept.dataKeeper.reset();
    return kept;
}

} // namespace mscan::testing
