#pragma once
// One functional unit of a scanner (glass, transparency adapter, document feeder) with the settings a
// scan uses. A plain value: the device hands out the selected unit, the caller changes its settings,
// and the device applies them when a scan is requested. Sizes are kept in millimetres and shown in
// the unit's current measurement unit, so that changing the unit keeps their meaning.

#include "scanner/device/device_types.h"

#include <optional>
#include <set>

namespace mscan {

// The extra fields of a document feeder.
struct DocumentFeeder {
    // Whether paper is loaded: from the scanner's sensor where it has one. Without a sensor it is
    // true until a scan of the session finds the feeder empty (that scan completes with
    // DeviceError::Code::noDocuments), false from then on until the session closes.
    bool documentLoaded = true;
    // Whether `documentLoaded` comes from a sensor.
    bool hasDocumentSensor = false;
    std::set<DocumentType> supportedDocumentTypes{DocumentType::defaultType, DocumentType::a4};
    DocumentType documentType = DocumentType::defaultType;
};

struct FunctionalUnit {
    FunctionalUnitType type = FunctionalUnitType::flatbed;

    std::set<MeasurementUnit> supportedMeasurementUnits{MeasurementUnit::inches, MeasurementUnit::centimeters,
                                                        MeasurementUnit::points};
    MeasurementUnit measurementUnit = MeasurementUnit::inches;

    std::set<int> preferredResolutions;
    std::set<int> supportedResolutions;
    int resolution = 0; // dots per inch

    std::set<PixelDataType> supportedPixelDataTypes;
    PixelDataType pixelDataType = PixelDataType::gray;
    std::set<int> supportedBitDepths;
    int bitDepth = 8;

    Size physicalSizeMm; // the largest area the unit scans
    Rect scanAreaMm;     // the area of the next scan

    std::optional<DocumentFeeder> feeder; // present exactly for a document feeder

    bool isDocumentFeeder() const { return feeder.has_value(); }

    // Physical size and scan area in `measurementUnit`.
    Size physicalSize() const;
    Rect scanArea() const;
    void setScanArea(const Rect& area);
    // The feeder's paper size for its document type, in `measurementUnit` (the physical size for
    // the default type or a unit that is no feeder).
    Size documentSize() const;
};

// Paper sizes in millimetres (none for the default type).
std::optional<Size> documentSizeMm(DocumentType type);

} // namespace mscan
