#pragma once
// What the diagnostics report tells about the computer, read from the places Linux keeps it: the
// operating system's name in os-release, the kernel's release, and the user's language and locale
// from the environment. Any thread.

#include <string>
#include <string_view>

namespace mscan::SystemFacts {

// PRETTY_NAME of an os-release file's `content`, unquoted as its shell-like syntax says; the
// empty text when it has none.
std::string prettyName(std::string_view content);

// The system's name for display and the kernel: "Debian GNU/Linux 12 (bookworm), Linux
// 6.1.0-18-amd64"; only the kernel part when os-release has no name.
std::string osVersion();

// The user's first preferred language as a language tag ("bg-BG", "en"): the first entry of
// LANGUAGE, else the locale of messages (LC_ALL, LC_MESSAGES, LANG) without its codeset and
// modifier; the empty text when there is none or it is the C locale.
std::string preferredLanguage();

// The locale that formats dates and numbers as the system names it ("bg_BG.UTF-8"): LC_ALL,
// else LC_TIME, else LANG; "C" when none is set.
std::string localeIdentifier();

} // namespace mscan::SystemFacts
