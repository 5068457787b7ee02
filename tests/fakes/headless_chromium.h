#pragma once
// How the tests start Chromium: headless, in a profile of its own, with nothing that would reach
// out to the network on its own; never with an option about certificates, so that a page reaches
// the agent only where its CA is trusted.

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace mscan::testing {

inline constexpr const char* chromium = "/usr/bin/chromium";

// The arguments before the test's own (the page and what to do with it).
inline std::vector<std::string> headlessChromiumArguments(const std::filesystem::path& profile) {
    std::vector<std::string> arguments{"--headless",
                                       "--disable-gpu",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--user-data-dir=" + profile.string()};
    // Chromium will not start as root with its sandbox; users are never root.
    if (geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
    return arguments;
}

} // namespace mscan::testing
