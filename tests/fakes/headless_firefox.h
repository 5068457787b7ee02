#pragma once
// How the tests start Firefox ESR: headless, on a profile that Firefox itself made (its profile
// manager's --createprofile, then a first run that makes its NSS database, as a user's first use
// does), with nothing that would reach out to the network on its own; never with an option about
// certificates, so that a page reaches the agent only where its CA is trusted.

#include "base/files.h"
#include "base/process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mscan::testing {

inline constexpr const char* firefox = "/usr/bin/firefox-esr";
// The program the launcher runs, as the process table shows it.
inline constexpr const char* firefoxProgram = "/usr/lib/firefox-esr/firefox-esr";

// A killed run must not make the next one restore its session or restart in safe mode (Firefox then
// starts again by itself and drops the page it was given).
inline constexpr const char* firefoxPreferences =
    "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
    "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
    "user_pref(\"browser.startup.page\", 0);\n"
    "user_pref(\"toolkit.startup.max_resumed_crashes\", -1);\n"
    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
    "user_pref(\"app.update.disabledForTesting\", true);\n";

// Makes the profile `name` in `folder` for the user whose home is `home`, as Firefox does, and
// runs it once so that it has its databases. Empty when it worked, else what Firefox said.
inline std::string makeFirefoxProfile(const std::filesystem::path& home, const std::string& name,
                                      const std::filesystem::path& folder) {
    process::Options options;
    options.environment = {{"HOME", home.string()}};
    // Its profiles.ini under `home`, as BrowserProcess starts it.
    options.unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    options.timeout = std::chrono::seconds(60);
    auto made =
        process::run(firefox, {"--headless", "--createprofile", name + " " + folder.string()}, options);
    if (made.exitStatus != 0) return "--createprofile: " + made.output + made.error;
    files::replaceAtomically(folder / "user.js", firefoxPreferences);
    // A screenshot run ends by itself once the page is drawn.
    auto first = process::run(firefox,
                              {"--headless", "--profile", folder.string(), "--screenshot",
                               (folder / "first-run.png").string(), "about:blank"},
                              options);
    if (first.exitStatus != 0 || !std::filesystem::exists(folder / "cert9.db"))
        return "first run: " + first.output + first.error;
    return {};
}

// The arguments that open `url` on the profile in `folder`.
inline std::vector<std::string> headlessFirefoxArguments(const std::filesystem::path& folder,
                                                         const std::string& url) {
    return {"--headless", "--profile", folder.string(), url};
}

} // namespace mscan::testing
