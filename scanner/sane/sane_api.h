#pragma once
// The SANE library behind a thin layer that owns its handles and checks, in debug builds, that every
// call runs on the one SANE thread (SANE is not thread-safe). Nothing outside this file calls sane_*.

#include "scanner/device/device_types.h"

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

// Asks the backend of device `name` ("backend:device"), as SANE has loaded and started it in this
// process, to list its devices; nothing when SANE has not loaded it. Some backends open only
// devices they have listed themselves.
void listOwnDevices(const std::string& name);

// SANE's text for a status, and the error a device reports for it.
std::string statusText(SANE_Status status);
DeviceError errorFrom(SANE_Status status);

// An open device. The destructor ends any scan (sane_cancel) and closes it (sane_close); both run
// on every path, so a scanner is never left busy.
class Handle {
public:
    Handle() = default;
    ~Handle() { close(); }
    Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // sane_open; an empty handle with the status on failure.
    static Handle open(const std::string& name, SANE_Status& status);

    explicit operator bool() const { return handle_ != nullptr; }
    void close();

    // Number of options, including option 0.
    int optionCount() const;
    const SANE_Option_Descriptor* descriptor(int index) const;
    // The index of the option named `name`, or none.
    std::optional<int> find(const std::string& name) const;
    SANE_Status getValue(int index, void* value) const;
    SANE_Status setValue(int index, void* value, SANE_Int* info);
    SANE_Status setAuto(int index, SANE_Int* info);

    SANE_Status parameters(SANE_Parameters& params) const;
    SANE_Status start();
    SANE_Status read(SANE_Byte* data, SANE_Int maxLength, SANE_Int& length);
    void cancel();

private:
    SANE_Handle handle_ = nullptr;
};

} // namespace mscan::sane
