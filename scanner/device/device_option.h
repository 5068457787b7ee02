#pragma once
// A scanner's own setting as the scanner describes it, for the advanced settings panel: what it is,
// which values it takes, its current value, and the effects of changing it.

#include "scanner/device/device_types.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mscan {

enum class OptionType { boolean, integer, fixed, text, button };

enum class OptionUnit { none, pixel, bit, millimetre, dpi, percent, microsecond };

struct OptionRange {
    double min = 0;
    double max = 0;
    double step = 0; // 0: any value in between
    friend bool operator==(const OptionRange&, const OptionRange&) = default;
};

// No constraint, a range, a list of numbers or a list of texts.
using OptionConstraint =
    std::variant<std::monostate, OptionRange, std::vector<double>, std::vector<std::string>>;

// A value: none (a button, or an option that cannot be read), a Boolean, one number, an array of
// numbers (integer and fixed-point options with several elements) or a text.
using OptionValue = std::variant<std::monostate, bool, double, std::vector<double>, std::string>;

struct DeviceOption {
    std::string name; // the scanner's key ("resolution", "mode", ...)
    std::string title;
    std::string description;
    std::string group; // title of the group it is listed under; empty before the first group
    OptionType type = OptionType::integer;
    OptionUnit unit = OptionUnit::none;
    int count = 1; // number of elements of an integer or fixed-point value
    OptionConstraint constraint;
    OptionValue value;
    bool active = true;
    bool settable = true;
    bool advanced = false;
};

// What setting an option did, as the scanner reports it.
struct OptionSetResult {
    std::string name;
    OptionalError error;
    OptionValue value;             // the value now in force (read back after setting)
    bool inexact = false;          // the scanner rounded or clamped the value
    bool reloadOptions = false;    // other options changed (activity, constraints or values)
    bool reloadParameters = false; // the image's geometry changed
};

} // namespace mscan
