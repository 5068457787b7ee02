// Feeds arbitrary bytes as a probe helper's output through the line reader and the report parser:
// they must never crash or read out of bounds, and a device they accept must come back the same
// from its own report line (device names reach the helper from the network).
#include "scanner/sane/line_reader.h"
#include "scanner/sane_common/probe_protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mscan;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    // One pipe's worth; the rest would block this single thread.
    std::size_t fits = size < 60000 ? size : 60000;
    if (write(fds[1], data, fits) != static_cast<ssize_t>(fits)) std::abort();
    close(fds[1]);
    LineReader reader(fds[0], ProbeProtocol::maxLine);
    std::string line;
    auto deadline = LineReader::Clock::now() + std::chrono::seconds(10);
    while (reader.next(line, deadline) == LineReader::Status::line) {
        auto report = ProbeProtocol::parse(line);
        if (!report || report->kind != ProbeProtocol::Report::Kind::device) continue;
        std::string again = ProbeProtocol::deviceLine(report->device);
        again.pop_back();
        auto reread = ProbeProtocol::parse(again);
        if (!reread || reread->device.name != report->device.name ||
            reread->device.vendor != report->device.vendor || reread->device.model != report->device.model ||
            reread->device.type != report->device.type)
            std::abort();
    }
    close(fds[0]);
    return 0;
}
