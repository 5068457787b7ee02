// serve-api: loads (or makes) the TLS identity as the agent does and serves the HTTPS API with the
// back-end that has no scanner, on the first free port of the agent's list, until Ctrl-C or
// SIGTERM. For trying the API by hand:
//
//   serve-api
//   curl --cacert "$XDG_DATA_HOME/<name>/tls/ca.pem" https://localhost:10111/status
//
// It is a test-build executable: its files are those of the test build, never the production ones.
#include "base/concurrent_pool.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/log.h"
#include "server/server.h"
#include "tls/local_cert.h"

#include <csignal>
#include <cstdio>
#include <memory>

using namespace mscan;

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n(serves until Ctrl-C; the log is %s)\n", argv[0],
                     (AppInfo::logDir() / "scan.log").c_str());
        return 2;
    }
    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Log log(AppInfo::logDir());
    LocalCert::Loaded loaded;
    try {
        loaded = LocalCert::ensure(log);
    } catch (const LocalCertError& e) {
        log.error("сертификат", e);
        std::fprintf(stderr, "serve-api: %s\n", e.what());
        return 1;
    }

    ConcurrentPool pool;
    auto server = std::make_shared<Server>(TlsIdentity{loaded.secIdentity.key, loaded.secIdentity.chain}, log,
                                           std::make_shared<NoScanner>(), pool);
    if (!server->start()) {
        std::vector<std::string> ports;
        for (auto port : Server::ports)
            ports.push_back(std::to_string(port));
        log.add("Cannot bind to localhost, ports " + text::join(ports, ",") + ".");
        std::fprintf(stderr, "serve-api: no port of %s could be used\n", text::join(ports, ", ").c_str());
        return 1;
    }
    std::printf("serving https://localhost:%u/ (127.0.0.1 and ::1)\nCA certificate: %s\nlog: %s\n",
                static_cast<unsigned>(server->port()), (LocalCert::dir() / "ca.pem").c_str(),
                log.file().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server->stop();
    return 0;
}
