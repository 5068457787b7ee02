/*
 * Passes the choice to the preferences as given and trims it on reading; isAuto() does not trim,
 * so it expects text from get().
 */
#include "scanner/default_scanner.h"

#include "base/preferences.h"
#include "base/text.h"

namespace mscan::DefaultScanner {

std::string get(const Preferences& preferences) {
    return text::trimSpaces(preferences.string(key).value_or(""));
}

void set(Preferences& preferences, std::string_view choice) {
    preferences.set(key, choice);
}

bool isAuto(std::string_view choice) {
    return choice.empty() || text::equalsIgnoringAsciiCase(choice, automatic);
}

} // namespace mscan::DefaultScanner
