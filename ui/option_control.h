#pragma once
// One control for one of the scanner's own options, chosen by the option's kind: a check box for a
// Boolean, a spin box for a number in a range or of any value, a list for numbers or texts the
// scanner names, a text field for free text and for several numbers, a push button for a button.
// Numbers are shown in the option's unit as a user reads it (mm, dpi, %). The control shows the
// value the scanner reports and hands on only what the user changes. The scanner's texts read in
// the user's language (saneText). Main thread only.

#include "scanner/device/device_option.h"

#include <QString>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace mscan {

class OptionControl {
public:
    using Change = std::function<void(const std::string& name, const OptionValue& value)>;

    // The control for `option`; its changes go to `change`.
    static std::unique_ptr<OptionControl> make(const DeviceOption& option, Change change);
    virtual ~OptionControl() = default;

    // The widget to place; its object name is the option's name.
    virtual QWidget* widget() = 0;
    // Shows the option's value as the scanner reports it, enabled when it is active and settable.
    virtual void show(const DeviceOption& option) = 0;
};

// " mm", " dpi", " %"… after a number of `unit`; empty for none.
QString unitSuffix(OptionUnit unit);
// A scanner's description as a tool tip, in the user's language, never read as markup.
QString plainTip(const std::string& text);
// A number as it reads in a list or a field: no more decimals than it has, with its unit.
QString numberText(double value, OptionUnit unit);

} // namespace mscan
