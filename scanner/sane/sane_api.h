#pragma once
// The SANE library of this process behind a thin layer that checks, in debug builds, that every
// call runs on the one SANE thread (SANE is not thread-safe): the listing of devices when no probe
// helper lists them. Sessions never run here: each runs in a session helper of its own.

#include "scanner/device/device_types.h"
#include "scanner/sane/sane_handle.h"

#include <cstddef>
#include <optional>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <string>
#include <vector>

namespace mscan::sane {

// Makes the calling thread the SANE thread of the process.
void bindThread();
// Whether the calling thread is the SANE thread.
bool onThread();

// sane_init; false with the status when it failed.
SANE_Status init();
void exit();

struct DeviceInfo {
    std::string name; // SANE's device name, unique while the device is present ("test:0")
    std::string vendor;
    std::string model;
    std::string type; // "flatbed scanner", "virtual device", ...
};

// sane_get_devices; none when the call failed.
std::optional<std::vector<DeviceInfo>> getDevices(bool localOnly);

// SANE's text for a status, and the error a device reports for it.
std::string statusText(SANE_Status status);
DeviceError errorFrom(SANE_Status status);

} // namespace mscan::sane
