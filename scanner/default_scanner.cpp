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
    if (choice.empty()) return true;
    if (choice.size() != automatic.size()) return false;
    for (std::size_t i = 0; i < choice.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(choice[i]) != lower(automatic[i])) return false;
    }
    return true;
}

} // namespace mscan::DefaultScanner
