#pragma once
// A device's SANE options as DeviceOption values, and reading and setting them by name. Runs on the
// SANE thread.

#include "scanner/device/device_option.h"
#include "scanner/sane/sane_api.h"

#include <optional>
#include <string>
#include <vector>

namespace mscan::SaneOptions {

// Every option but the count option, with its group, constraint and current value.
std::vector<DeviceOption> readAll(const sane::Handle& handle);
OptionConstraint constraintOf(const SANE_Option_Descriptor& d);
// The current value; none for a button, an inactive option or one that cannot be read.
OptionValue valueOf(const sane::Handle& handle, int index);

// Sets `name` to `value` (any value presses a button) and reads the value back.
OptionSetResult set(sane::Handle& handle, const std::string& name, const OptionValue& value);

// Reading and setting the well-known options; none or false when absent, inactive or refused.
std::optional<std::string> text(const sane::Handle& handle, const std::string& name);
std::optional<double> number(const sane::Handle& handle, const std::string& name);
std::optional<bool> boolean(const sane::Handle& handle, const std::string& name);
// The option's descriptor when it is present and active.
const SANE_Option_Descriptor* active(const sane::Handle& handle, const std::string& name);
bool setText(sane::Handle& handle, const std::string& name, const std::string& value);
bool setNumber(sane::Handle& handle, const std::string& name, double value);
bool setBoolean(sane::Handle& handle, const std::string& name, bool value);

} // namespace mscan::SaneOptions
