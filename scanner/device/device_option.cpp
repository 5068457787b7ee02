/*
 * Linear search for the first exact match; the pointer aims into the caller's vector, so replacing
 * that list invalidates it.
 */
#include "scanner/device/scanner_device.h"

namespace mscan {

const DeviceOption* findOption(const std::vector<DeviceOption>& options, std::string_view name) {
    for (const auto& option : options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

} // namespace mscan
