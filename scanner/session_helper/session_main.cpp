// The session helper: one open SANE device for the agent, in a process of its own, with only that
// device's backend loaded, so that a backend that hangs, crashes or deadlocks costs the agent one
// scan and never the agent itself.
//
//   merivantis-scan-session <backend>
//
// Talks to the agent over its standard input, a socket both ways (session_protocol.h), through
// SessionHelper.

#include "scanner/backend_loader/backend_library.h"
#include "scanner/session_helper/session_helper.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// With one usable core the backend's reads run while nothing of the agent wants it: the page before
// is encoded and sent first, so it leaves sooner, and the raw pages waiting for the encoder stay few
// (each one more is fresh memory to clear). With more cores the reads keep their own core.
constexpr int loneCoreNiceness = 19;

void yieldTheLoneCore() {
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) != 1) return;
    // Before any thread starts, so that every thread of the helper has it.
    setpriority(PRIO_PROCESS, 0, loneCoreNiceness);
}

} // namespace

int main(int argc, char** argv) {
    using namespace mscan;
    // What a backend prints is nobody's report; the agent's socket is standard input alone.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    if (argc != 2) {
        std::fputs("usage: merivantis-scan-session <backend>\n", stderr);
        return 2;
    }
    // Killed with the thread of the agent that started it, even while stopped or deadlocked.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 0;
    // A backend that crashes here is expected now and then; it leaves no core file behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    yieldTheLoneCore();

    BackendLibrary backend(argv[1], BackendLibrary::searchPath(std::getenv("LD_LIBRARY_PATH")));
    SessionHelper helper(STDIN_FILENO, backend);
    helper.run();
}
