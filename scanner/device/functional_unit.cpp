/*
 * Getters divide the stored millimetres by millimetresPer and setScanArea multiplies by it, so the
 * measurement unit must be set before an area is passed in or read.
 */
#include "scanner/device/functional_unit.h"

namespace mscan {

double millimetresPer(MeasurementUnit unit) {
    switch (unit) {
    case MeasurementUnit::inches:
        return 25.4;
    case MeasurementUnit::centimeters:
        return 10.0;
    case MeasurementUnit::points:
        return 25.4 / 72.0;
    }
    // Reached only by a value outside the enumerators, such as a cast 2, which then counts as
    // inches.
    return 25.4;
}

std::optional<Size> documentSizeMm(DocumentType type) {
    switch (type) {
    case DocumentType::a4:
        return Size{210.0, 297.0};
    case DocumentType::defaultType:
        break;
    }
    return std::nullopt;
}

Size FunctionalUnit::physicalSize() const {
    double per = millimetresPer(measurementUnit);
    return {physicalSizeMm.width / per, physicalSizeMm.height / per};
}

Rect FunctionalUnit::scanArea() const {
    double per = millimetresPer(measurementUnit);
    return {scanAreaMm.x / per, scanAreaMm.y / per, scanAreaMm.width / per, scanAreaMm.height / per};
}

void FunctionalUnit::setScanArea(const Rect& area) {
    double per = millimetresPer(measurementUnit);
    // In inches, a width of 8.5 is stored as 8.5 * 25.4 = 215.9 mm; nothing here clamps it to the
    // physical size.
    scanAreaMm = {area.x * per, area.y * per, area.width * per, area.height * per};
}

Size FunctionalUnit::documentSize() const {
    Size mm = physicalSizeMm;
    if (feeder) {
        // The default type yields nullopt, which leaves the physical size in place.
        if (auto paper = documentSizeMm(feeder->documentType)) mm = *paper;
    }
    double per = millimetresPer(measurementUnit);
    return {mm.width / per, mm.height / per};
}

} // namespace mscan
