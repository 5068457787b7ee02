#pragma once
// One row of the scanner listing the web page receives, and the rules that shape the listing: the
// user's choice of scanner and the JSON text of "/devicelist".

#include <string>
#include <string_view>
#include <vector>

namespace mscan {

struct Device {
    int index = 0;                       // the scanner's position in the list when the listing was made
    std::string name;                    // "Скенер" for a device without a name
    std::string resolutions = "default"; // or ascending dpi values joined by ",", e.g. "75,150,300"

    friend bool operator==(const Device&, const Device&) = default;
};

namespace DeviceListing {

// The devices the choice lets through: all under the automatic choice, otherwise those whose name
// is exactly the choice. Indexes stay as they were.
std::vector<Device> filter(const std::vector<Device>& devices, std::string_view choice);

// [["0","Flatbed A","75,150,300,600"],["1","Скенер","default"]]
std::string json(const std::vector<Device>& devices);

// A JSON string: control characters as \u00xx, quote and backslash escaped, the rest as it is.
std::string quoted(std::string_view text);

} // namespace DeviceListing
} // namespace mscan
