#pragma once
// The parameters of a scan request as the web page sends them, read with their defaults.

#include "server/scan_backend.h"

#include <optional>
#include <string>

namespace mscan {

struct ScanRequest {
    int source = -1;            // the scanner's number from "/devicelist"; -1: none
    bool showUI = false;        // open the advanced settings panel instead of scanning directly
    int resolution = 0;         // dots per inch; 0: the scanner's own
    int pixelType = -1;         // 0 black and white, 1 grey, 2 colour; -1: the scanner's own
    std::string format = "png"; // "png", "jpg", "pdf" or "mpdf"

    static ScanRequest from(const QueryParams& params);
    // "Сканиране: source=0, доп.настройка не, резолюция 300, цветно, jpg."
    std::string logLine() const;
};

// A whole decimal number with an optional sign; nothing for any other text or an overflow.
std::optional<long long> parseInteger(const std::string& text);

} // namespace mscan
