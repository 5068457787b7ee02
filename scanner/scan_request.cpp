/*
 * Turns the query parameters of a scan request into a ScanRequest and writes one out as a log line
 * in Bulgarian. from() starts with the struct's defaults and replaces a number or the format only
 * when its parameter passes the checks, so an unusable value raises no error and leaves the
 * default. Numbers pass through intParam and integerParam to parseInteger, which takes the whole
 * text or nothing.
 */
#include "scanner/scan_request.h"

#include <charconv>
#include <limits>

namespace mscan {

std::optional<long long> parseInteger(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    // The sign is taken off here because from_chars reads no minus into an unsigned type and no
    // plus at all; a second sign, as in "+-5", then fails the parse.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The negative side reaches one further: 9223372036854775808 passes only with a minus, and is
    // returned as min() below because its positive form does not fit a long long.
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    if (negative)
        return magnitude == max + 1 ? std::numeric_limits<long long>::min()
                                    : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

namespace {

std::optional<long long> integerParam(const QueryParams& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return parseInteger(it->second);
}

// Values beyond an int's range mean nothing to a scanner; they read as not accepted.
std::optional<int> intParam(const QueryParams& params, const char* key) {
    auto v = integerParam(params, key);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

} // namespace

ScanRequest ScanRequest::from(const QueryParams& params) {
    ScanRequest r;
    if (auto source = intParam(params, "source")) r.source = *source;
    if (auto it = params.find("showui"); it != params.end()) r.showUI = it->second == "true";
    // "0" and "-300" are both dropped here, which leaves 0, the scanner's own resolution.
    if (auto res = intParam(params, "resolution"); res && *res >= 1) r.resolution = *res;
    if (auto pt = intParam(params, "pixeltype"); pt && *pt >= 0 && *pt <= 2) r.pixelType = *pt;
    if (auto it = params.find("format"); it != params.end()) {
        const auto& f = it->second;
        if (f == "png" || f == "jpg" || f == "pdf" || f == "mpdf") r.format = f;
    }
    return r;
}

std::string ScanRequest::logLine() const {
    std::string line = "Сканиране: source=";
    line += source < 0 ? std::string("липсва") : std::to_string(source);
    line += ", доп.настройка ";
    line += showUI ? "да" : "не";
    line += ", резолюция ";
    line += resolution == 0 ? std::string("на скенера") : std::to_string(resolution);
    line += ", ";
    switch (pixelType) {
    case 0:
        line += "ч-б";
        break;
    case 1:
        line += "сиво";
        break;
    case 2:
        line += "цветно";
        break;
    default:
        line += "цвят на скенера";
        break;
    }
    line += ", " + format + ".";
    return line;
}

} // namespace mscan
