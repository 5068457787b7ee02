/*
 * Reads dotted version texts as integers: checkOnce turns away a malformed version with isVersion
 * before newer compares it with the running build's.
 */
#include "base/text.h"
#include "update/updater.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace mscan {

namespace {

// A decimal integer in 64 signed bits, with an optional leading "+" or "-" and nothing else.
std::optional<std::int64_t> readInteger(std::string_view piece) {
    const bool plus = !piece.empty() && piece.front() == '+';
    if (plus) piece.remove_prefix(1);
    // from_chars takes a minus but no plus, hence the cut above; without this test "+-5" would
    // read as -5.
    if (piece.empty() || (plus && (piece.front() == '-' || piece.front() == '+'))) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The number must fill the piece: "3b" stops early and 9223372036854775808 overflows, so both
    // give nothing.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

} // namespace

bool Updater::isVersion(std::string_view text) {
    auto pieces = text::split(text, ".", true);
    if (pieces.size() < 2) return false;
    for (const auto& piece : pieces) {
        if (!readInteger(piece)) return false;
    }
    return true;
}

bool Updater::newer(std::string_view a, std::string_view b) {
    auto left = text::split(a, ".", true);
    auto right = text::split(b, ".", true);
    // The first difference decides: 1.10 beats 1.9 as 10 > 9, while 1.2 and 1.2.0 tie and give
    // false.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::int64_t x = i < left.size() ? readInteger(left[i]).value_or(0) : 0;
        std::int64_t y = i < right.size() ? readInteger(right[i]).value_or(0) : 0;
        if (x != y) return x > y;
    }
    return false;
}

} // namespace mscan
