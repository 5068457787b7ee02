#pragma once
// An open SANE device as the code above SANE sees it. `Handle` is what reading and writing options
// needs (the device's units and the panel's options are read through it); `ScanHandle` adds the
// calls of a scan. Behind them stands either the backend itself, in the session helper, or the
// agent's connection to that helper.

#include <optional>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <string>

namespace mscan::sane {

class Handle {
public:
    virtual ~Handle() = default;

    // Number of options, including option 0; 0 when it cannot be read.
    int optionCount() const {
        SANE_Int count = 0;
        return getValue(0, &count) == SANE_STATUS_GOOD ? count : 0;
    }
    // Valid until the device is closed.
    virtual const SANE_Option_Descriptor* descriptor(int index) const = 0;
    // The index of the option named `name`, or none.
    std::optional<int> find(const std::string& name) const {
        int count = optionCount();
        for (int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = descriptor(i);
            if (d && d->name && name == d->name) return i;
        }
        return std::nullopt;
    }
    virtual SANE_Status getValue(int index, void* value) const = 0;
    virtual SANE_Status setValue(int index, void* value, SANE_Int* info) = 0;
    virtual SANE_Status setAuto(int index, SANE_Int* info) = 0;
    virtual SANE_Status parameters(SANE_Parameters& params) const = 0;
};

class ScanHandle : public Handle {
public:
    virtual SANE_Status start() = 0;
    virtual SANE_Status read(SANE_Byte* data, SANE_Int maxLength, SANE_Int& length) = 0;
    virtual void cancel() = 0;
};

} // namespace mscan::sane
