#pragma once
// The diagnostics report that the user copies or saves for support: a heading, the program, the
// scanning service and the computer, each a list of "label: value" lines, and the end of the
// current event log. The program sends it nowhere itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mscan {

class Log;
class Preferences;

namespace Diag {

// How much of the event log's end the report carries, in user-perceived characters.
inline constexpr std::size_t logTailLength = 12000;

// The port of the HTTPS service: 0 until the service has started. The controller sets it after
// each successful start and restart and never clears it, so after a failed restart it still
// names the earlier port. Any thread.
std::uint16_t port();
void setPort(std::uint16_t port);

// What the report asks of the scanner back-end (ICBackend in the application).
class Scanner {
public:
    virtual ~Scanner() = default;
    // The scanner names, as the menu lists them.
    virtual std::vector<std::string> namesForMenu() = 0;
    // The status line of the latest scan; empty before the first.
    virtual std::string lastScanText() = 0;
};

// The report. `log` may be null: the log section then stays empty. `started` is when the program
// started. `preferences` hold the stored scanner choice. Any thread; it waits as long as the
// back-end takes for its names.
std::string collect(const Log* log, std::chrono::system_clock::time_point started, Scanner& scanner,
                    const Preferences& preferences);
// The application's report: with the controller's scanner back-end (made if it was not yet) and
// preferences. The controller must exist.
std::string collect(const Log* log, std::chrono::system_clock::time_point started);

// The processor the program runs on, as the start line and the report name it: "Intel (x86_64)"
// or "ARM (aarch64)" after the build's architecture; "Intel код през Rosetta" for a process
// that the system translates.
std::string arch();
// Whether the system says the process runs translated ("sysctl.proc_translated" is 1). Linux
// translates no process, so this is false.
bool rosetta();
// The text of a named system value, up to its first zero byte and without a line end; the empty
// text when it cannot be read or is empty. "hw.model" is the hardware model (the DMI product
// name), a Linux name such as "kernel.osrelease" the value under /proc/sys.
std::string sysctl(std::string_view name);

// Where the running bundle lies, as the report judges whether it is installed.
struct BundlePlace {
    std::filesystem::path bundle; // empty when the executable is in no bundle
    std::filesystem::path home;   // the user's home folder, whose "Applications" the bundle may be in
    bool inMenu = false;          // the desktop's application menu entry starts this bundle
};
// This process's bundle, the user's home, and whether the menu entry starts this executable.
BundlePlace bundlePlace();
// Whether the application menu's entry in `home` (Setup::menuEntryFor) starts `executable`.
bool menuStarts(const std::filesystem::path& home, const std::filesystem::path& executable);

// The report's value of the bundle's place: the path and, unless the bundle is installed (in
// "/Applications/" or the user's "~/Applications/", or started by the menu entry), why it should
// be moved there.
std::string bundleText(const BundlePlace& place);

} // namespace Diag
} // namespace mscan
