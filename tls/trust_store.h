#pragma once
// Where this computer keeps the roots its browsers trust, behind one interface: the trust logic
// (CaTrust) asks whether the agent's chain is trusted and adds its CA; the platform's store answers,
// and a test hands in a fake.

#include <openssl/x509.h>
#include <string>

namespace mscan {

class TrustStore {
public:
    virtual ~TrustStore() = default;

    // Whether the chain `server`, `ca` is trusted for a TLS server named "localhost" everywhere the
    // browsers of this computer look. Never asks the user anything.
    virtual bool trusted(X509* server, X509* ca) = 0;

    // The outcome of add(): status 0 when every store took the CA; otherwise a number and the
    // user's text for what failed (Bulgarian), one sentence per failure.
    struct Added {
        int status = 0;
        std::string text;
    };
    // Adds `ca` as a trusted root for TLS servers; may ask for an administrator's password and
    // blocks while it does.
    virtual Added add(X509* ca) = 0;
};

} // namespace mscan
