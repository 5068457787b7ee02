#pragma once
// One probe helper process over a fixed list of backends, kept from one discovery pass to the next:
// its backends stay loaded there, so a pass costs about what a listing in this process would.

#include "base/process.h"
#include "scanner/sane/line_reader.h"
#include "scanner/sane/sane_api.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mscan {

// What one backend listed.
struct BackendListing {
    std::string backend;
    std::vector<sane::DeviceInfo> devices;
    bool localOnly = false; // listed with SANE's local-only flag: network devices may be missing
};

class ProbeHelper {
public:
    // None when the program cannot be started.
    static std::unique_ptr<ProbeHelper> start(const std::filesystem::path& program,
                                              const std::vector<std::string>& backends);
    // Kills and reaps the process.
    ~ProbeHelper();
    ProbeHelper(const ProbeHelper&) = delete;
    ProbeHelper& operator=(const ProbeHelper&) = delete;

    struct Outcome {
        bool complete = false;          // every backend answered (or said why it could not)
        std::vector<std::string> begun; // the backends it began, in order
        std::string unfinished;         // the one it was on when it ended or ran out of time
    };
    struct Limits {
        std::chrono::milliseconds each;  // for one backend, from its first line
        std::chrono::milliseconds start; // until the first line
    };
    // Asks for one listing of every backend and hands over each as it comes. An incomplete
    // outcome leaves the helper of no further use.
    Outcome list(bool localOnly, Limits limits, const std::function<void(BackendListing)>& listed);

    // Ends the process (SIGKILL): a listing under way ends at once. Safe from another thread while
    // list() runs, not once the helper is being destroyed.
    void kill() { child_.kill(); }

private:
    explicit ProbeHelper(process::Child child);

    process::Child child_;
    LineReader reader_;
};

} // namespace mscan
