#pragma once
// A SANE status in SANE's own words, and the error a device reports for it, in the agent and in
// the helpers alike.

#include "scanner/device/device_types.h"

#include <sane/sane.h>
#include <string>

namespace mscan::sane {

std::string statusText(SANE_Status status);
DeviceError errorFrom(SANE_Status status);

} // namespace mscan::sane
