// The probe helper: lists the devices of SANE backends for the agent, in a process of its own, so
// that a backend that hangs or crashes costs the agent only that backend's devices.
//
//   merivantis-scan-probe <backend>...
//
// Reads the agent's requests from standard input, one a line (probe_protocol.h), and answers each
// by going through the backends in order, writing each one's listing as soon as it has it. A
// backend is loaded and initialised when the first request reaches it and stays so, as it would in
// the agent. Ends at the end of its input.

#include "scanner/backend_loader/backend_library.h"
#include "scanner/probe_helper/probe_answers.h"
#include "scanner/sane_common/probe_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace mscan;

// Ends this process once the agent has closed its end of the requests, even while a backend hangs:
// an agent that went without ending its helpers leaves none behind.
void endWithTheAgent() {
    std::thread([] {
        for (;;) {
            pollfd p{STDIN_FILENO, POLLRDHUP, 0};
            if (poll(&p, 1, -1) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
                std::_Exit(0);
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    // Reports go to a descriptor of their own; what a backend prints itself lands on standard error.
    int reports = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reports < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    if (argc < 2) {
        std::fputs("usage: merivantis-scan-probe <backend>...\n", stderr);
        return 2;
    }
    // A backend that crashes here is expected now and then; it leaves no core file behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    endWithTheAgent();

    auto path = BackendLibrary::searchPath(std::getenv("LD_LIBRARY_PATH"));
    std::vector<std::unique_ptr<BackendLibrary>> backends;
    for (int i = 1; i < argc; ++i)
        backends.push_back(std::make_unique<BackendLibrary>(argv[i], path));

    std::string request;
    while (std::getline(std::cin, request)) {
        if (request == ProbeProtocol::listRequest || request == ProbeProtocol::localRequest)
            ProbeAnswers::answer(reports, backends, request == ProbeProtocol::localRequest);
    }
    return 0;
}
