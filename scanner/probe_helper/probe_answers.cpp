/*
 * Goes through the backends one after another and writes each listing out line by line, so a
 * failing backend costs only its own devices.
 */
#include "scanner/probe_helper/probe_answers.h"

#include "scanner/sane_common/probe_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace mscan::ProbeAnswers {

namespace {

void send(int reports, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        // write may take only a part: of a 100-byte line with 60 taken, the next round sends the
        // last 40.
        ssize_t n = write(reports, line.data() + sent, line.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        // _Exit runs no destructors, so no backend's own exit routine is called on the way out.
        if (n <= 0) std::_Exit(1); // the agent is gone
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

void answer(int reports, std::vector<std::unique_ptr<BackendLibrary>>& backends, bool localOnly) {
    for (auto& backend : backends) {
        // Sent before listing, so the reader knows which backend is at work if it hangs.
        send(reports, ProbeProtocol::backendLine(backend->name()));
        std::string failure;
        auto devices = backend->list(localOnly, failure);
        if (!devices) {
            send(reports, ProbeProtocol::failedLine(failure));
            continue;
        }
        for (const auto& device : *devices)
            send(reports, ProbeProtocol::deviceLine(device));
        send(reports, ProbeProtocol::doneLine());
    }
    send(reports, ProbeProtocol::endLine());
}

} // namespace mscan::ProbeAnswers
