#pragma once
// The timings and sizes of the SANE device layer, with their production values; tests shorten them.

#include "base/byte_budget.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace mscan {

// The probe helper installed beside the running executable; empty when there is none.
std::filesystem::path defaultProbeHelper();
// The session helper installed beside the running executable; empty when there is none.
std::filesystem::path defaultSessionHelper();

// How long a session helper may go without a sign of progress before it is ended: the device then
// reports an error, and its next session starts a new helper. Each is longer than any working
// scanner needs.
struct SessionLimits {
    std::chrono::milliseconds open{60000};  // sane_open (a network scanner may be slow to answer)
    std::chrono::milliseconds start{60000}; // each sane_start: a lamp warming up, paper drawn in
    std::chrono::milliseconds band{30000};  // from one band of rows to the next
    std::chrono::milliseconds cancel{5000}; // from a cancel to the end of the scan; a close
    std::chrono::milliseconds call{30000};  // reading or setting options
    std::chrono::milliseconds quit{1000};   // a session still busy when its device goes (the agent quits)
};

struct SaneSettings {
    // How often discovery repeats while no session is open.
    std::chrono::milliseconds rescanInterval{5000};
    // How long a backend may take to list its devices in the shared probe helper before it is set
    // aside into a helper of its own: the backends after it wait at most this long for it, once.
    std::chrono::milliseconds sharedProbeLimit{250};
    // How long a backend set aside may take in its own helper before that helper is ended; its
    // devices stay as they were last listed.
    std::chrono::milliseconds ownProbeLimit{20000};
    // How long a new probe helper may take to begin its first backend.
    std::chrono::milliseconds probeStartLimit{10000};
    // The system's list of USB devices. When it changes (a scanner plugged in or out), the probe
    // helpers start afresh: some backends look for devices only when they start.
    std::filesystem::path usbDevices{"/sys/bus/usb/devices"};
    // The program that lists backends in processes of their own; empty: every backend is listed
    // in this process, on the SANE thread, where a slow one holds back the others.
    std::filesystem::path probeHelper = defaultProbeHelper();
    // The program that runs each open session in a process of its own; empty: no device opens.
    std::filesystem::path sessionHelper = defaultSessionHelper();
    SessionLimits sessionLimits;
    // The largest band handed to the delegate; a band always holds whole rows, at least one.
    std::size_t bandBytes = 256 * 1024;
    // Resolution of a preview scan, in dots per inch (the nearest the scanner offers).
    int previewResolution = 50;
    // The raw pages the scanned rows become, while they wait for the encoder: while it is full, the
    // rows wait on the scanner's side (as a scanner waits when its own buffer is full), and the time
    // spent so counts against no limit. None: no limit.
    std::shared_ptr<ByteBudget> encodeBudget;
};

} // namespace mscan
