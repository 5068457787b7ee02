#pragma once
// The SANE library of this process behind a thin layer that checks, in debug builds, that every
// call runs on the one SANE thread (SANE is not thread-safe): the listing of devices when no probe
// helper lists them. Sessions never run here: each runs in a session helper of its own.

#include "scanner/device/device_types.h"
#include "scanner/sane_common/sane_device_info.h"
#include "scanner/sane_common/sane_handle.h"
#include "scanner/sane_common/sane_status.h"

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

// sane_get_devices; none when the call failed.
std::optional<std::vector<DeviceInfo>> getDevices(bool localOnly);

} // namespace mscan::sane
