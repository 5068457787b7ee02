#pragma once
// Whether the browsers of this computer trust the agent's CA, and, once per start when they do not,
// asking the user to add it and adding it; a database that the CA the user agreed to never went
// into is written without asking. Runs on the main thread; blocks while its alerts are open and
// while the store asks for an administrator.

#include "tls/alerts.h"
#include "tls/local_cert.h"
#include "tls/trust_store.h"

#include <chrono>

namespace mscan {

class Log;

namespace CaTrust {

// The name the chain is evaluated for (the server side of TLS).
inline constexpr const char* host = "localhost";

struct Timings {
    int rechecks = 6;                     // at most this many looks again after a stored change...
    std::chrono::milliseconds pause{500}; // ...each after this pause
};

// Whether the chain (the identity's certificate, `ca`) is trusted for a TLS server named "localhost"
// wherever the browsers look.
bool trusted(TrustStore& store, const LocalCert::Identity& identity, X509* ca);

// True when the chain is trusted at the end, or the change was stored; false when the user declined
// or the change failed and the chain is still untrusted (the user has then been warned, unless the
// store was written without asking). When the browsers took the CA, the user is told what the
// machine's store did not take, and which open browsers must start again.
bool ensure(TrustStore& store, Alerts& alerts, const LocalCert::Identity& identity, X509* ca, Log& log,
            const Timings& timings = {});

} // namespace CaTrust
} // namespace mscan
