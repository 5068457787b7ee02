#pragma once
// The user's choice of which scanner the web page may see: a device name, or the automatic choice
// (every scanner). Kept under "DefaultScanner" in the application's preferences.

#include <string>
#include <string_view>

namespace mscan {

class Preferences;

namespace DefaultScanner {

inline constexpr std::string_view automatic = "Automatic";
inline constexpr std::string_view key = "DefaultScanner";

// The stored text without the spaces around it; empty when nothing is stored.
std::string get(const Preferences& preferences);
void set(Preferences& preferences, std::string_view choice);
// Empty, or "Automatic" in any letter case.
bool isAuto(std::string_view choice);

} // namespace DefaultScanner
} // namespace mscan
