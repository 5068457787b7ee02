#pragma once
// Whether the browsers of this computer trust the agent's CA, and, once per start when they do not,
// asking the user to add it and adding it. Runs on the main thread; blocks while its alerts are open
// and while the store asks for an administrator.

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

// Whether the chain (the identity's certificate, `ca`) is trusted for a TLS server named "localhost".
bool trusted(TrustStore& store, const LocalCert::Identity& identity, X509* ca);

// True when the chain is trusted at the end, or the change was stored; false when the user declined
// or the change failed and the chain is still untrusted (the user has then been warned).
bool ensure(TrustStore& store, Alerts& alerts, const LocalCert::Identity& identity, X509* ca, Log& log,
            const Timings& timings = {});

} // namespace CaTrust
} // namespace mscan
