/*
 * Turns a scanner option into a widget with two separate directions: the user's edits leave
 * through `change` under the option's name, and reported values come in through show(). make()
 * picks a control class from the option's type, count and constraint and calls show() once, so the
 * widget starts on the reported value. Where show() sets a value, it blocks the widget's signals
 * first, so that a report is not sent back as an edit. Ranges, units and list entries are read at
 * construction only, so a change in them needs a new control.
 */
#include "ui/option_control.h"

#include "ui/main_thread.h"
#include "ui/sane_texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <cmath>

namespace mscan {

namespace {

// SANE's fixed-point numbers lie within ±32768.
constexpr double fixedLimit = 32767.9999;
// A fixed-point number is shown to as many decimals as its step has, at most this many.
constexpr int maxDecimals = 3;
// Controls stay this narrow, so that the titles beside them keep room; a longer entry of a list
// shows whole in the opened list.
constexpr int maxControlWidth = 210;
// The width hint of a list is measured from this many characters, not from its longest entry.
constexpr int listCharacters = 14;

// Finds the fewest decimals at which the step becomes a whole number: 0.25 gives 0.25, 2.5, then
// 25, so two. A step of 0 or less, meaning none is given, counts as two.
int decimalsOf(double step) {
    if (step <= 0) return 2;
    for (int decimals = 0; decimals < maxDecimals; ++decimals) {
        double scaled = step * std::pow(10.0, decimals);
        // The tolerance absorbs binary rounding, since a step such as 0.1 has no exact double.
        if (std::abs(scaled - std::round(scaled)) < 1e-6) return decimals;
    }
    return maxDecimals;
}

// A list stands for its first number. An empty list, a text, a Boolean or no value gives nothing,
// and the caller then has no number to show.
std::optional<double> numberOf(const OptionValue& value) {
    if (const double* n = std::get_if<double>(&value)) return *n;
    if (const auto* list = std::get_if<std::vector<double>>(&value); list && !list->empty())
        return list->front();
    return std::nullopt;
}

// Runs on each show(), because an option can become active or inactive while its control stays.
// The comparison spares the widget a change event when the tip is the same.
void enable(QWidget* widget, const DeviceOption& option) {
    widget->setEnabled(option.active && option.settable);
    QString tip = plainTip(option.description);
    if (widget->toolTip() != tip) widget->setToolTip(tip);
}

class CheckControl final : public OptionControl {
public:
    CheckControl(const DeviceOption& option, Change change) {
        box_->setObjectName(QString::fromStdString(option.name));
        // The handler captures copies of the name and the callback, not the control, and is tied
        // to the widget. It therefore stays valid if the control is destroyed before its widget.
        QObject::connect(box_, &QCheckBox::toggled, box_,
                         [name = option.name, change](bool on) { change(name, on); });
    }
    QWidget* widget() override { return box_; }
    void show(const DeviceOption& option) override {
        QSignalBlocker quiet(box_);
        // A value that is no Boolean shows as unchecked.
        const bool* on = std::get_if<bool>(&option.value);
        box_->setChecked(on && *on);
        enable(box_, option);
    }

private:
    // Created without a parent and not deleted by the control: the layout or parent it is placed
    // in must own it.
    QCheckBox* box_ = new QCheckBox;
};

class IntegerControl final : public OptionControl {
public:
    IntegerControl(const DeviceOption& option, Change change) {
        spin_->setObjectName(QString::fromStdString(option.name));
        spin_->setKeyboardTracking(false); // a value goes to the scanner once typed, not per key
        spin_->setSuffix(unitSuffix(option.unit));
        if (const auto* range = std::get_if<OptionRange>(&option.constraint)) {
            spin_->setRange(static_cast<int>(range->min), static_cast<int>(range->max));
            // A step of 0, or a fraction the cast cuts to 0, would leave the arrows without
            // effect. The step governs only the arrows; a typed value between two steps still goes
            // out.
            spin_->setSingleStep(std::max(1, static_cast<int>(range->step)));
        } else {
            // Otherwise Qt's default range of 0 to 99 would stay in force.
            spin_->setRange(INT_MIN, INT_MAX);
        }
        // Connected only after the range is set: a range of 50 to 1200 moves the initial 0 to 50,
        // and that must not go out as the user's choice.
        QObject::connect(spin_, &QSpinBox::valueChanged, spin_, [name = option.name, change](int value) {
            // OptionValue carries whole numbers as double too.
            change(name, static_cast<double>(value));
        });
    }
    QWidget* widget() override { return spin_; }
    void show(const DeviceOption& option) override {
        QSignalBlocker quiet(spin_);
        // Rounds to the nearest, so 299.9999 shows as 300 where a plain cast would give 299.
        // Without a number the box keeps what it showed.
        if (auto n = numberOf(option.value)) spin_->setValue(static_cast<int>(std::lround(*n)));
        enable(spin_, option);
    }

private:
    QSpinBox* spin_ = new QSpinBox;
};

class FixedControl final : public OptionControl {
public:
    FixedControl(const DeviceOption& option, Change change) {
        spin_->setObjectName(QString::fromStdString(option.name));
        spin_->setKeyboardTracking(false);
        spin_->setSuffix(unitSuffix(option.unit));
        if (const auto* range = std::get_if<OptionRange>(&option.constraint)) {
            // The spin box rounds its bounds and its value to this many decimals, so this also
            // limits how finely the user can set the option.
            spin_->setDecimals(decimalsOf(range->step));
            spin_->setRange(range->min, range->max);
            // Without a step the arrows move by a hundredth of the range: 2 for a range 200 wide.
            // The floor of 0.01 is the smallest change visible at the two decimals such a range
            // gets.
            spin_->setSingleStep(range->step > 0 ? range->step
                                                 : std::max(0.01, (range->max - range->min) / 100));
        } else {
            spin_->setDecimals(2);
            // Qt's default of 0 to 99.99 would cut off negative and larger values.
            spin_->setRange(-fixedLimit, fixedLimit);
        }
        QObject::connect(spin_, &QDoubleSpinBox::valueChanged, spin_,
                         [name = option.name, change](double value) { change(name, value); });
    }
    QWidget* widget() override { return spin_; }
    void show(const DeviceOption& option) override {
        QSignalBlocker quiet(spin_);
        // Rounding to the shown decimals affects the display alone; with signals blocked the
        // rounded number is not sent.
        if (auto n = numberOf(option.value)) spin_->setValue(*n);
        enable(spin_, option);
    }

private:
    QDoubleSpinBox* spin_ = new QDoubleSpinBox;
};

// A list of the numbers or texts the scanner allows.
class ListControl final : public OptionControl {
public:
    ListControl(const DeviceOption& option, Change change) {
        combo_->setObjectName(QString::fromStdString(option.name));
        combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo_->setMinimumContentsLength(listCharacters);
        combo_->setMaximumWidth(maxControlWidth);
        if (const auto* texts = std::get_if<std::vector<std::string>>(&option.constraint)) {
            // Shown in the user's language; the scanner gets its own word back.
            for (const auto& text : *texts)
                combo_->addItem(saneText(text), QString::fromStdString(text));
        } else if (const auto* numbers = std::get_if<std::vector<double>>(&option.constraint)) {
            // The label is formatted, but the entry's data keeps the full number, and the data is
            // what goes to the scanner.
            for (double number : *numbers)
                combo_->addItem(numberText(number, option.unit), number);
        }
        bool text = option.type == OptionType::text;
        // Connected after the list is filled: the first entry added to an empty combo box becomes
        // the current one, which would otherwise be sent as a choice.
        QObject::connect(combo_, &QComboBox::currentIndexChanged, combo_,
                         [combo = combo_, name = option.name, change, text](int index) {
                             // An index of -1 means that no entry is selected, so there is nothing
                             // to send.
                             if (index < 0) return;
                             QVariant data = combo->itemData(index);
                             if (text) {
                                 change(name, data.toString().toStdString());
                             } else {
                                 change(name, data.toDouble());
                             }
                         });
    }
    QWidget* widget() override { return combo_; }
    void show(const DeviceOption& option) override {
        QSignalBlocker quiet(combo_);
        // Stays -1 when the reported value is not in the list, which shows an empty selection
        // instead of a wrong entry.
        int index = -1;
        if (const auto* s = std::get_if<std::string>(&option.value)) {
            index = combo_->findData(QString::fromStdString(*s));
        } else if (auto n = numberOf(option.value)) {
            for (int i = 0; i < combo_->count() && index < 0; ++i) {
                // Compared with a tolerance, as the reported number may differ from the listed one
                // by rounding.
                if (std::abs(combo_->itemData(i).toDouble() - *n) < 1e-6) index = i;
            }
        }
        combo_->setCurrentIndex(index);
        enable(combo_, option);
    }

private:
    QComboBox* combo_ = new QComboBox;
};

// Free text, or several numbers separated by spaces.
class FieldControl final : public OptionControl {
public:
    FieldControl(const DeviceOption& option, Change change) : numbers_(option.type != OptionType::text) {
        field_->setObjectName(QString::fromStdString(option.name));
        field_->setFixedWidth(maxControlWidth);
        QObject::connect(field_, &QLineEdit::editingFinished, field_,
                         [field = field_, name = option.name, change, numbers = numbers_] {
                             // Finishing can be signalled on Return and again when the focus
                             // leaves. The flag, cleared before sending, lets one edit go out once
                             // and an untouched field not at all.
                             if (!field->isModified()) return;
                             field->setModified(false);
                             if (!numbers) {
                                 change(name, field->text().toStdString());
                                 return;
                             }
                             // A word that is no number is sent as none, so that the scanner refuses it.
                             std::vector<double> values;
                             // Repeated spaces make no empty words, so "0  128" is two numbers. An
                             // empty field sends an empty list, which differs from sending none.
                             for (const QString& word : field->text().split(' ', Qt::SkipEmptyParts)) {
                                 bool ok = false;
                                 // Reads a point as the decimal sign whatever the locale: "0.5" is
                                 // a number, "0,5" is not.
                                 double value = word.toDouble(&ok);
                                 if (!ok) {
                                     // One bad word drops the whole entry; the numbers already
                                     // read are not sent.
                                     change(name, std::monostate{});
                                     return;
                                 }
                                 values.push_back(value);
                             }
                             change(name, values);
                         });
    }
    QWidget* widget() override { return field_; }
    void show(const DeviceOption& option) override {
        QSignalBlocker quiet(field_);
        QString text;
        if (const auto* s = std::get_if<std::string>(&option.value)) {
            text = QString::fromStdString(*s);
        } else if (const auto* list = std::get_if<std::vector<double>>(&option.value)) {
            // Written in the form the edit handler splits again: numbers separated by single
            // spaces.
            QStringList words;
            for (double value : *list)
                words << QString::number(value, 'g', 8);
            text = words.join(' ');
        } else if (const double* n = std::get_if<double>(&option.value)) {
            text = QString::number(*n, 'g', 8);
        }
        if (!field_->hasFocus() || !field_->isModified()) field_->setText(text);
        field_->setModified(false);
        enable(field_, option);
    }

private:
    bool numbers_;
    QLineEdit* field_ = new QLineEdit;
};

// A button has no value to show. A press sends an empty value under the option's name, and show()
// refreshes only the tip and the enabled state.
class ButtonControl final : public OptionControl {
public:
    ButtonControl(const DeviceOption& option, Change change)
        : button_(new QPushButton(saneText(option.title))) {
        button_->setObjectName(QString::fromStdString(option.name));
        QObject::connect(button_, &QPushButton::clicked, button_,
                         [name = option.name, change] { change(name, std::monostate{}); });
    }
    QWidget* widget() override { return button_; }
    void show(const DeviceOption& option) override { enable(button_, option); }

private:
    QPushButton* button_;
};

} // namespace

// The caller owns the control returned but must give its widget an owner separately.
std::unique_ptr<OptionControl> OptionControl::make(const DeviceOption& option, Change change) {
    assert(ui::onMainThread());
    std::unique_ptr<OptionControl> control;
    bool listed = std::holds_alternative<std::vector<std::string>>(option.constraint) ||
                  std::holds_alternative<std::vector<double>>(option.constraint);
    switch (option.type) {
    case OptionType::boolean:
        control = std::make_unique<CheckControl>(option, change);
        break;
    case OptionType::button:
        control = std::make_unique<ButtonControl>(option, change);
        break;
    case OptionType::text:
        if (listed) {
            control = std::make_unique<ListControl>(option, change);
        } else {
            control = std::make_unique<FieldControl>(option, change);
        }
        break;
    case OptionType::integer:
    case OptionType::fixed:
        // Tested before the list, because a combo box holds one value: an option of three numbers
        // gets a text field even when the allowed numbers are listed.
        if (option.count > 1) {
            control = std::make_unique<FieldControl>(option, change);
        } else if (listed) {
            control = std::make_unique<ListControl>(option, change);
        } else if (option.type == OptionType::integer) {
            control = std::make_unique<IntegerControl>(option, change);
        } else {
            control = std::make_unique<FixedControl>(option, change);
        }
        break;
    }
    // Sets the first value, tip and enabled state without calling `change`.
    control->show(option);
    return control;
}

// The leading space belongs to the suffix, because spin boxes and numberText append it unchanged.
QString unitSuffix(OptionUnit unit) {
    switch (unit) {
    case OptionUnit::pixel:
        return QStringLiteral(" px");
    case OptionUnit::bit:
        return QStringLiteral(" бита");
    case OptionUnit::millimetre:
        return QStringLiteral(" mm");
    case OptionUnit::dpi:
        return QStringLiteral(" dpi");
    case OptionUnit::percent:
        return QStringLiteral(" %");
    case OptionUnit::microsecond:
        return QStringLiteral(" µs");
    case OptionUnit::none:
        break;
    }
    return {};
}

// Translation comes before escaping, since the catalogue is looked up by the scanner's original
// text. An empty description stays empty, so that no blank tip appears.
QString plainTip(const std::string& text) {
    if (text.empty()) return {};
    // A tool tip reads markup when it sees some; the scanner's texts are shown as they are, and
    // as rich text a long one wraps.
    return QStringLiteral("<qt>") + saneText(text).toHtmlEscaped() + QStringLiteral("</qt>");
}

// Eight significant digits without trailing zeros: 300 reads "300" and 0.5 reads "0.5". From
// 100000000 upwards the number turns to exponent form.
QString numberText(double value, OptionUnit unit) {
    return QString::number(value, 'g', 8) + unitSuffix(unit);
}

} // namespace mscan
