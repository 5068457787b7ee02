#pragma once
// Dates written with the Unicode date-pattern letters that the log, the HTTP "Date" header and the
// reports use, always in the fixed POSIX English locale (English month and day names, Western
// digits, a 24-hour clock).

#include <chrono>
#include <string>
#include <string_view>

namespace mscan::dates {

enum class Zone { local, gmt };

// Supported letters: yyyy (year), MM (month 01-12), MMM (Jan...), dd (day), EEE (Mon...),
// HH (hour 00-23), mm, ss, SSS (milliseconds), xxx (the offset from UTC, +02:00; +00:00 in GMT);
// text in single quotes is copied, '' is a quote.
// Any other character is copied as it is.
std::string format(std::chrono::system_clock::time_point when, std::string_view pattern, Zone zone);

// The patterns of this program.
inline constexpr std::string_view logLine = "dd.MM.yyyy HH:mm:ss.SSS";
inline constexpr std::string_view rotationStamp = "yyyyMMdd-HHmmss-SSS";
// The stamp of a damaged file moved out of the way ("<name>.damaged-" and the stamp).
inline constexpr std::string_view setAsideStamp = "yyyyMMdd-HHmmss";
inline constexpr std::string_view httpDate = "EEE, dd MMM yyyy HH:mm:ss 'GMT'";
// The time of an accepted agreement and the times of the diagnostics report.
inline constexpr std::string_view secondsTime = "dd.MM.yyyy HH:mm:ss";
inline constexpr std::string_view utcOffset = "xxx";

} // namespace mscan::dates
