/*
 * Turns the probe helper's listing into lines of tab-separated fields and reads such lines back.
 * The line functions escape each text they are given and end the line with a line feed. `parse`
 * expects a line without it, splits it through `fields` and accepts it only when the first field
 * is a known word and the number of fields fits that word.
 */
#include "scanner/sane_common/probe_protocol.h"

#include "base/text.h"

#include <vector>

namespace mscan::ProbeProtocol {

namespace {

// The fields of a line, unescaped; none when an escape is broken.
std::optional<std::vector<std::string>> fields(std::string_view line) {
    // Starts with one empty field, so an empty line still gives `parse` a first field to look at.
    std::vector<std::string> result(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            result.emplace_back();
        } else if (c != '\\') {
            result.back() += c;
        } else {
            if (++i == line.size()) return std::nullopt;
            // An escape's letter and the character it stands for.
            constexpr std::string_view letters = "\\tnr", characters = "\\\t\n\r";
            // The two strings are paired by position: the letter `n` is found at index 2, where
            // `characters` holds the line feed.
            auto at = letters.find(line[i]);
            if (at == std::string_view::npos) return std::nullopt;
            result.back() += characters[at];
        }
    }
    return result;
}

} // namespace

std::string backendLine(std::string_view backend) {
    return "backend\t" + text::backslashEscaped(backend) + "\n";
}

std::string deviceLine(const sane::DeviceInfo& device) {
    return "device\t" + text::backslashEscaped(device.name) + "\t" + text::backslashEscaped(device.vendor) +
           "\t" + text::backslashEscaped(device.model) + "\t" + text::backslashEscaped(device.type) + "\n";
}

std::string doneLine() {
    return "done\n";
}

std::string failedLine(std::string_view why) {
    return "failed\t" + text::backslashEscaped(why) + "\n";
}

std::string endLine() {
    return "end\n";
}

std::optional<Report> parse(std::string_view line) {
    if (line.size() > maxLine) return std::nullopt;
    auto parts = fields(line);
    if (!parts) return std::nullopt;
    const std::string& kind = parts->front();
    // An empty name is refused here and for a device, whose vendor, model and type may be empty.
    if (kind == "backend" && parts->size() == 2 && !(*parts)[1].empty())
        return Report{Report::Kind::backend, (*parts)[1], {}};
    if (kind == "device" && parts->size() == 5 && !(*parts)[1].empty())
        return Report{Report::Kind::device, {}, {(*parts)[1], (*parts)[2], (*parts)[3], (*parts)[4]}};
    if (kind == "done" && parts->size() == 1) return Report{Report::Kind::done, {}, {}};
    if (kind == "end" && parts->size() == 1) return Report{Report::Kind::end, {}, {}};
    if (kind == "failed" && parts->size() == 2) return Report{Report::Kind::failed, (*parts)[1], {}};
    return std::nullopt;
}

} // namespace mscan::ProbeProtocol
