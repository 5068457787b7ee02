/*
 * Turns a time point into text by walking the pattern once. The time is first split into
 * milliseconds and a calendar breakdown in the chosen zone. Each run of one repeated character
 * then becomes a field, its length setting the width or form, while quoted text and other
 * characters are copied through.
 */
#include "base/dates.h"

#include <cstdlib>
#include <ctime>

namespace mscan::dates {

namespace {

constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by tm_wday, which counts from Sunday as 0.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Width is a minimum for the digits and leaves out the sign: -5 at width 2 gives "-05", and 2024
// at width 1 stays whole.
void appendNumber(std::string& out, long value, std::size_t width) {
    auto digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

} // namespace

std::string format(std::chrono::system_clock::time_point when, std::string_view pattern, Zone zone) {
    using namespace std::chrono;
    auto sinceEpoch = when.time_since_epoch();
    // Rounds down, not toward zero, so the remainder stays within 0 to 999 before 1970 too: -1 ms
    // is second -1 plus 999 ms.
    auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    if (zone == Zone::gmt) {
        gmtime_r(&t, &tm);
    } else {
        localtime_r(&t, &tm);
    }

    std::string out;
    out.reserve(pattern.size() + 8);
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            // Quoted text up to the closing quote; a doubled quote inside stands for one quote.
            for (++i; i < pattern.size(); ++i) {
                if (pattern[i] != '\'') {
                    out += pattern[i];
                } else if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                    out += '\'';
                    ++i;
                } else {
                    // Steps past the closing quote; without one, the text runs to the end of the
                    // pattern.
                    ++i;
                    break;
                }
            }
            // The index already stands after the quoted text, so the advance by run length below
            // must be skipped.
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c)
            ++run;
        switch (c) {
        case 'y':
            // Exactly two letters keep the last two digits, 2024 giving "24"; other lengths write
            // the full year, zero-padded if shorter.
            appendNumber(out, run == 2 ? (tm.tm_year + 1900) % 100 : tm.tm_year + 1900L, run);
            break;
        case 'M':
            if (run >= 3) {
                out += monthNames[tm.tm_mon];
            } else {
                appendNumber(out, tm.tm_mon + 1, run);
            }
            break;
        case 'd':
            appendNumber(out, tm.tm_mday, run);
            break;
        case 'E':
            out += dayNames[tm.tm_wday];
            break;
        case 'H':
            appendNumber(out, tm.tm_hour, run);
            break;
        case 'm':
            appendNumber(out, tm.tm_min, run);
            break;
        case 's':
            appendNumber(out, tm.tm_sec, run);
            break;
        case 'S': {
            // Fractional seconds: the first `run` digits of the millisecond value.
            std::string ms;
            appendNumber(ms, millis, 3);
            // For 7 ms the base is "007": two letters give "00", five give "00700".
            out += run <= 3 ? ms.substr(0, run) : ms + std::string(run - 3, '0');
            break;
        }
        case 'x': {
            // Only the form with a colon, always with the minutes.
            long offset = zone == Zone::gmt ? 0 : tm.tm_gmtoff / 60;
            // The sign is written apart and the parts come from the absolute value, so -210
            // minutes gives "-03:30".
            out += offset < 0 ? '-' : '+';
            appendNumber(out, std::labs(offset) / 60, 2);
            out += ':';
            appendNumber(out, std::labs(offset) % 60, 2);
            break;
        }
        default:
            out.append(run, c);
            break;
        }
        i += run;
    }
    return out;
}

} // namespace mscan::dates
