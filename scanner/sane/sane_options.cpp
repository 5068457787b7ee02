/*
 * Translates between SANE's raw option words and typed values. Reading goes from descriptor to
 * byte buffer to OptionValue; setting goes the other way through encodeValue. valueOf is the
 * shared reader: readAll calls it for each option it lists, set calls it again after writing so
 * that the caller sees what the device took, and the typed getters unwrap its result. Nothing is
 * kept here between calls. Failures come back as an empty value, as an error in OptionSetResult or
 * as false.
 */
#include "scanner/sane/sane_options.h"

#include <algorithm>
#include <cstring>

namespace mscan::SaneOptions {

namespace {

OptionType typeOf(SANE_Value_Type type) {
    switch (type) {
    case SANE_TYPE_BOOL:
        return OptionType::boolean;
    case SANE_TYPE_FIXED:
        return OptionType::fixed;
    case SANE_TYPE_STRING:
        return OptionType::text;
    case SANE_TYPE_BUTTON:
        return OptionType::button;
    // SANE_TYPE_INT lands here. A group would too, but readAll takes groups out before it asks.
    default:
        return OptionType::integer;
    }
}

OptionUnit unitOf(SANE_Unit unit) {
    switch (unit) {
    case SANE_UNIT_PIXEL:
        return OptionUnit::pixel;
    case SANE_UNIT_BIT:
        return OptionUnit::bit;
    case SANE_UNIT_MM:
        return OptionUnit::millimetre;
    case SANE_UNIT_DPI:
        return OptionUnit::dpi;
    case SANE_UNIT_PERCENT:
        return OptionUnit::percent;
    case SANE_UNIT_MICROSECOND:
        return OptionUnit::microsecond;
    default:
        return OptionUnit::none;
    }
}

// A fixed-point word has 16 fraction bits: 98304 reads as 1.5 in a fixed option and stays 98304 in
// an integer one.
double wordToNumber(SANE_Word word, SANE_Value_Type type) {
    return type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : static_cast<double>(word);
}

SANE_Word numberToWord(double value, SANE_Value_Type type) {
    if (type == SANE_TYPE_FIXED) return SANE_FIX(value);
    // The cast cuts toward zero, so a half is added away from zero first: 2.6 becomes 3.1 and then
    // 3, -2.6 becomes -3.1 and then -3. Without it 2.6 would be sent as 2.
    return static_cast<SANE_Word>(value < 0 ? value - 0.5 : value + 0.5);
}

int wordCount(const SANE_Option_Descriptor& d) {
    // The descriptor gives its size in bytes, so a size of 8 is two 4-byte words. A size of zero
    // or less counts as one word.
    return d.size > 0 ? static_cast<int>(static_cast<std::size_t>(d.size) / sizeof(SANE_Word)) : 1;
}

std::string textOf(SANE_String_Const s) {
    return s ? s : "";
}

} // namespace

OptionConstraint constraintOf(const SANE_Option_Descriptor& d) {
    // The constraint is a union and its type says which member may be read. A null pointer in that
    // member leaves the option unconstrained, as an unknown type does.
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        if (d.constraint.range) {
            return OptionRange{wordToNumber(d.constraint.range->min, d.type),
                               wordToNumber(d.constraint.range->max, d.type),
                               wordToNumber(d.constraint.range->quant, d.type)};
        }
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        if (d.constraint.word_list) {
            std::vector<double> values;
            // The first word is the length, not a value: {3, 75, 150, 300} yields 75, 150 and 300.
            for (SANE_Int i = 1; i <= d.constraint.word_list[0]; ++i) {
                values.push_back(wordToNumber(d.constraint.word_list[i], d.type));
            }
            return values;
        }
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        if (d.constraint.string_list) {
            std::vector<std::string> texts;
            // This list carries no length; a null pointer ends it.
            for (const SANE_String_Const* s = d.constraint.string_list; *s; ++s)
                texts.emplace_back(*s);
            return texts;
        }
        break;
    default:
        break;
    }
    return std::monostate{};
}

OptionValue valueOf(const sane::Handle& handle, int index) {
    const SANE_Option_Descriptor* d = handle.descriptor(index);
    // An option without soft detect cannot be read back by software, so it has no value even while
    // it is active.
    if (!d || !SANE_OPTION_IS_ACTIVE(d->cap) || !(d->cap & SANE_CAP_SOFT_DETECT)) return std::monostate{};
    if (d->type == SANE_TYPE_BUTTON || d->type == SANE_TYPE_GROUP || d->size <= 0) return std::monostate{};
    // The extra zero byte ends a string that fills the whole option without a terminator of its
    // own.
    std::vector<SANE_Byte> buffer(static_cast<std::size_t>(d->size) + 1, 0);
    if (handle.getValue(index, buffer.data()) != SANE_STATUS_GOOD) return std::monostate{};
    switch (d->type) {
    case SANE_TYPE_BOOL: {
        SANE_Word w;
        std::memcpy(&w, buffer.data(), sizeof w);
        return w != SANE_FALSE;
    }
    case SANE_TYPE_STRING:
        return std::string(reinterpret_cast<const char*>(buffer.data()));
    default: {
        int n = wordCount(*d);
        std::vector<double> values(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            SANE_Word w;
            // Copied rather than cast, since a byte buffer is not an array of words.
            std::memcpy(&w, buffer.data() + static_cast<std::size_t>(i) * sizeof w, sizeof w);
            values[static_cast<std::size_t>(i)] = wordToNumber(w, d->type);
        }
        // One word becomes a plain number and several become a list: size 4 gives a double, size 8
        // a vector of two. number() relies on this difference.
        if (n == 1) return values.front();
        return values;
    }
    }
}

std::vector<DeviceOption> readAll(const sane::Handle& handle) {
    std::vector<DeviceOption> options;
    std::string group;
    int count = handle.optionCount();
    // Option 0 holds the number of options, so the real ones start at 1.
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = handle.descriptor(i);
        if (!d) continue;
        if (d->type == SANE_TYPE_GROUP) {
            // A group entry is only a heading: its title applies to the options after it until the
            // next group. Options before the first group get an empty one.
            group = textOf(d->title);
            continue;
        }
        DeviceOption option;
        option.name = textOf(d->name);
        option.title = textOf(d->title);
        option.description = textOf(d->desc);
        option.group = group;
        option.type = typeOf(d->type);
        option.unit = unitOf(d->unit);
        option.count = (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) ? wordCount(*d) : 1;
        option.constraint = constraintOf(*d);
        option.active = SANE_OPTION_IS_ACTIVE(d->cap);
        option.settable = SANE_OPTION_IS_SETTABLE(d->cap);
        option.advanced = (d->cap & SANE_CAP_ADVANCED) != 0;
        option.value = valueOf(handle, i);
        options.push_back(std::move(option));
    }
    return options;
}

namespace {

// `value` in the option's own words, in `buffer` (as large as the option and one byte more); false
// when the value does not suit the option.
bool encodeValue(const SANE_Option_Descriptor& d, const OptionValue& value, std::vector<SANE_Byte>& buffer) {
    bool ok = true;
    switch (d.type) {
    case SANE_TYPE_BUTTON:
        // Nothing is encoded, so any value is accepted; set passes a null pointer for a button.
        break;
    case SANE_TYPE_BOOL: {
        SANE_Word w = SANE_FALSE;
        if (const bool* b = std::get_if<bool>(&value)) {
            w = *b ? SANE_TRUE : SANE_FALSE;
        } else if (const double* n = std::get_if<double>(&value)) {
            w = *n != 0 ? SANE_TRUE : SANE_FALSE;
        } else {
            ok = false;
        }
        std::memcpy(buffer.data(), &w, sizeof w);
        break;
    }
    case SANE_TYPE_STRING: {
        // A text too long for the option is refused: cut short it could name another value.
        const std::string* s = std::get_if<std::string>(&value);
        // The size includes the terminator, so an option of 8 bytes takes at most 7 characters.
        // The terminator itself comes from the zeroed buffer.
        if (!s || d.size <= 0 || s->size() >= static_cast<std::size_t>(d.size)) {
            ok = false;
            break;
        }
        std::memcpy(buffer.data(), s->data(), s->size());
        break;
    }
    default: {
        std::vector<double> numbers;
        if (const double* n = std::get_if<double>(&value)) {
            // A single number fills every word of the option: 5 for a three-word option is sent as
            // 5, 5, 5.
            numbers.assign(static_cast<std::size_t>(wordCount(d)), *n);
        } else if (const auto* list = std::get_if<std::vector<double>>(&value)) {
            numbers = *list;
        } else {
            ok = false;
        }
        // A list must match the word count exactly. On a mismatch the loop below does not run, so
        // nothing is copied.
        if (numbers.size() != static_cast<std::size_t>(wordCount(d))) ok = false;
        for (std::size_t i = 0; ok && i < numbers.size(); ++i) {
            SANE_Word w = numberToWord(numbers[i], d.type);
            std::memcpy(buffer.data() + i * sizeof w, &w, sizeof w);
        }
        break;
    }
    }
    return ok;
}

} // namespace

OptionSetResult set(sane::Handle& handle, const std::string& name, const OptionValue& value) {
    OptionSetResult result;
    result.name = name;
    auto index = handle.find(name);
    const SANE_Option_Descriptor* d = index ? handle.descriptor(*index) : nullptr;
    if (!d) {
        result.error = DeviceError{DeviceError::Code::invalid, "Няма настройка " + name};
        return result;
    }
    if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) {
        result.error =
            DeviceError{DeviceError::Code::invalid, "Настройката " + name + " не може да се промени сега"};
        // The refusal still carries the current value where there is one; for an inactive option
        // valueOf returns none.
        result.value = valueOf(handle, *index);
        return result;
    }
    std::vector<SANE_Byte> buffer(static_cast<std::size_t>(std::max<SANE_Int>(d->size, 0)) + 1, 0);
    bool ok = encodeValue(*d, value, buffer);
    if (!ok) {
        result.error = DeviceError{DeviceError::Code::invalid, "Неподходяща стойност за настройката " + name};
        result.value = valueOf(handle, *index);
        return result;
    }
    SANE_Int info = 0;
    SANE_Status status =
        handle.setValue(*index, d->type == SANE_TYPE_BUTTON ? nullptr : buffer.data(), &info);
    // A failed call does not return early: the flags and the value read back are filled in as
    // well.
    if (status != SANE_STATUS_GOOD) result.error = sane::errorFrom(status);
    result.inexact = (info & SANE_INFO_INEXACT) != 0;
    result.reloadOptions = (info & SANE_INFO_RELOAD_OPTIONS) != 0;
    result.reloadParameters = (info & SANE_INFO_RELOAD_PARAMS) != 0;
    // Read after the write because the device may have rounded the value, which the inexact flag
    // reports.
    result.value = valueOf(handle, *index);
    return result;
}

const SANE_Option_Descriptor* active(const sane::Handle& handle, const std::string& name) {
    auto index = handle.find(name);
    if (!index) return nullptr;
    const SANE_Option_Descriptor* d = handle.descriptor(*index);
    return d && SANE_OPTION_IS_ACTIVE(d->cap) ? d : nullptr;
}

std::optional<std::string> text(const sane::Handle& handle, const std::string& name) {
    auto index = handle.find(name);
    if (!index) return std::nullopt;
    OptionValue v = valueOf(handle, *index);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

std::optional<double> number(const sane::Handle& handle, const std::string& name) {
    auto index = handle.find(name);
    if (!index) return std::nullopt;
    OptionValue v = valueOf(handle, *index);
    // Only a single number matches. A list, a boolean or an unreadable option gives nullopt.
    if (auto* n = std::get_if<double>(&v)) return *n;
    return std::nullopt;
}

std::optional<bool> boolean(const sane::Handle& handle, const std::string& name) {
    auto index = handle.find(name);
    if (!index) return std::nullopt;
    OptionValue v = valueOf(handle, *index);
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}

bool setText(sane::Handle& handle, const std::string& name, const std::string& value) {
    // Success means only that no error was set: an inexact value counts too, and the reload flags
    // are dropped. A caller that needs them must use set.
    return !set(handle, name, value).error;
}

bool setNumber(sane::Handle& handle, const std::string& name, double value) {
    // Also works on a boolean option, where any number but 0 switches it on.
    return !set(handle, name, value).error;
}

bool setBoolean(sane::Handle& handle, const std::string& name, bool value) {
    // Unlike a number on a boolean option, a boolean on a numeric one is refused and gives false.
    return !set(handle, name, value).error;
}

} // namespace mscan::SaneOptions
