#pragma once
// The timings and sizes of the SANE device layer, with their production values; tests shorten them.

#include <chrono>
#include <cstddef>

namespace mscan {

struct SaneSettings {
    // How often discovery repeats while no session is open.
    std::chrono::milliseconds rescanInterval{5000};
    // The largest band handed to the delegate; a band always holds whole rows, at least one.
    std::size_t bandBytes = 256 * 1024;
    // Resolution of a preview scan, in dots per inch (the nearest the scanner offers).
    int previewResolution = 50;
};

} // namespace mscan
