#pragma once
// Child processes started from an argument list (never through a shell), so that no argument can
// change what runs. Standard output and standard error share one pipe, read while the child runs
// so that a talkative child never blocks on a full pipe.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mscan::process {

struct Options {
    // Added to the parent's environment; an entry replaces a variable of the same name.
    std::map<std::string, std::string> environment;
    // Variables removed from the child's environment.
    std::vector<std::string> unset;
    std::optional<std::filesystem::path> workingDirectory;
    // The child is killed (SIGKILL) when it runs longer; none by default.
    std::optional<std::chrono::milliseconds> timeout;
};

struct Result {
    bool started = false;  // false: the program could not be started (`error` says why)
    int exitStatus = -1;   // the exit status; 128 + the signal number when a signal ended it
    bool timedOut = false; // the child was killed for running past Options::timeout
    std::string output;    // standard output and standard error as the child wrote them
    std::string error;     // why it could not be started
};

// Runs `executable` with `arguments` (not including argv[0]) and waits for it to end.
Result run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
           const Options& options = {});

// Starts `executable` in a session of its own, detached from this process: it is not waited for
// and outlives this process. True when it started; `error` gets the reason otherwise.
bool startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   std::string* error = nullptr, const Options& options = {});

} // namespace mscan::process
