#pragma once
// A device as a SANE backend lists it, wherever the listing is made: in the agent's own SANE
// library or in a probe helper.

#include <string>

namespace mscan::sane {

struct DeviceInfo {
    std::string name; // SANE's device name, unique while the device is present ("test:0")
    std::string vendor;
    std::string model;
    std::string type; // "flatbed scanner", "virtual device", ...
};

} // namespace mscan::sane
