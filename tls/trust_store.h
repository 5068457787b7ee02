#pragma once
// Where this computer keeps the roots its browsers trust, behind one interface: the trust logic
// (CaTrust) asks whether the browsers trust the agent's CA and adds it; the platform's store
// answers, and a test hands in a fake.

#include <openssl/x509.h>
#include <string>
#include <vector>

namespace mscan {

class TrustStore {
public:
    virtual ~TrustStore() = default;

    // What the browsers' stores say of a chain.
    enum class Trust {
        trusted,      // every store the browsers read holds the CA
        newDatabases, // only stores the CA never went into lack it, and the user agreed to this CA
        untrusted,    // a new CA, one the user never agreed to, or one taken out of a store again
    };
    // Whether the chain `server`, `ca` is trusted for a TLS server named "localhost" everywhere the
    // browsers of this computer look. Never asks the user anything.
    virtual Trust trust(X509* server, X509* ca) = 0;

    // How many of the browsers' stores hold the CA once add() has ended.
    enum class Browsers { all, some, none };

    // The outcome of add(): status 0 when every store it tried took the CA; otherwise a number and
    // the user's text for what failed (Bulgarian), one sentence per failure.
    struct Added {
        int status = 0;
        std::string text;
        Browsers browsers = Browsers::all;
        // The machine's own store (what programs other than the browsers read) holds the CA.
        bool systemStore = true;
        // The browsers that were running while their store took the CA: they see it only once
        // started again. Their names as the user knows them ("Firefox").
        std::vector<std::string> restart;
    };
    // Adds `ca` as a trusted root for TLS servers; may ask for an administrator's password and
    // blocks while it does.
    virtual Added add(X509* ca) = 0;
};

} // namespace mscan
