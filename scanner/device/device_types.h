#pragma once
// The small values shared by the device browser, the devices and their functional units: the numeric
// codes the scan back-end speaks, sizes in measurement units, and the error a device reports.

#include <optional>
#include <string>

namespace mscan {

// Kinds of functional unit, with the numbers the back-end compares against.
enum class FunctionalUnitType : int {
    flatbed = 0,
    positiveTransparency = 1,
    negativeTransparency = 2,
    documentFeeder = 3,
};

// How a unit delivers its pixels; only black and white (0), grey (1) and colour (2) occur.
enum class PixelDataType : int {
    bw = 0,
    gray = 1,
    rgb = 2,
};

// Units of physical size and scan area. The device works in millimetres underneath.
enum class MeasurementUnit : int {
    inches = 0,
    centimeters = 1,
    points = 3,
};

// How a scan's image reaches the delegate: as a file (not offered here) or as bands in memory.
enum class TransferMode : int {
    fileBased = 0,
    memoryBased = 1,
};

// Paper sizes of a document feeder.
enum class DocumentType : int {
    defaultType = 0, // the feeder's whole area
    a4 = 1,
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// An error reported by a device: a code the caller may act on and a description for the log.
struct DeviceError {
    enum class Code {
        failed,       // anything without a more precise code
        noDocuments,  // the feeder had no paper for the first page of a run
        jammed,       // paper jam
        coverOpen,    // the scanner's cover is open
        busy,         // the device is in use elsewhere
        cancelled,    // the scan was cancelled
        ioError,      // communication with the device failed
        accessDenied, // no permission to use the device
        invalid,      // a request the device cannot carry out (unknown unit, option or value)
        notOpen,      // the request needs an open session
        tooLarge,     // the page passed the largest a device hands over (maxPageBytes)
    };
    Code code = Code::failed;
    std::string description;

    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

using OptionalError = std::optional<DeviceError>;

// Millimetres in one measurement unit.
double millimetresPer(MeasurementUnit unit);

} // namespace mscan
