#pragma once
// The question whether a web page may use the scanners: an alert above every other window that
// does not hold up the program while it waits, one per call, until the user answers or it is
// taken down. Main thread only.

#include <QString>
#include <functional>
#include <string>

namespace mscan::OriginQuestion {

inline constexpr const char* allowTitle = "Позволи";
inline constexpr const char* refuseTitle = "Откажи";

// "Страницата <origin> иска да използва скенерите на този компютър."; `shown` is the origin as
// the user reads it.
QString message(const std::string& shown);

// Shows the question for the origin shown as `shown`. `reply` runs once with the user's answer
// (true for "Позволи"; the alert closed any other way refuses), never after the result, which
// takes the question down, has run.
std::function<void()> ask(const std::string& shown, std::function<void(bool allowed)> reply);

} // namespace mscan::OriginQuestion
