/*
 * Narrows the scanner list to the user's choice and writes a list as JSON text, passing each field
 * through quoted.
 */
#include "scanner/device_listing.h"

#include "scanner/default_scanner.h"

namespace mscan::DeviceListing {

std::vector<Device> filter(const std::vector<Device>& devices, std::string_view choice) {
    if (DefaultScanner::isAuto(choice)) return devices;
    std::vector<Device> chosen;
    for (const auto& device : devices) {
        // Scanners sharing the name all pass; without a match the result is empty, which json
        // writes as [].
        if (device.name == choice) chosen.push_back(device);
    }
    return chosen;
}

std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xD0 would be negative, pass the control
        // character test and index hex out of bounds.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string json(const std::vector<Device>& devices) {
    std::string out = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i) out += ',';
        const auto& d = devices[i];
        out +=
            '[' + quoted(std::to_string(d.index)) + ',' + quoted(d.name) + ',' + quoted(d.resolutions) + ']';
    }
    out += ']';
    return out;
}

} // namespace mscan::DeviceListing
