#pragma once
// A trust store whose answers a test sets: whether the chain is trusted now, and after how many
// looks following a stored change, and what adding gives. Every call is counted.

#include "tls/trust_store.h"

namespace mscan::testing {

class FakeTrustStore final : public TrustStore {
public:
    Trust before = Trust::untrusted; // the evaluation before any change
    int visibleAfterLooks = 0; // after a stored change: the look from which it is trusted (1 = the first)
    bool trustedDespiteFailure = false; // a failed change with the chain trusted all the same
    Added outcome;                      // what add() gives

    int looks = 0; // calls of trust()
    int adds = 0;  // calls of add()
    bool stored = false;

    Trust trust(X509*, X509*) override {
        ++looks;
        if (before == Trust::trusted) return Trust::trusted;
        if (stored) {
            ++looksSinceStored_;
            return visibleAfterLooks > 0 && looksSinceStored_ >= visibleAfterLooks ? Trust::trusted : before;
        }
        return adds > 0 && trustedDespiteFailure ? Trust::trusted : before;
    }
    Added add(X509*) override {
        ++adds;
        stored = outcome.status == 0;
        looksSinceStored_ = 0;
        return outcome;
    }

private:
    int looksSinceStored_ = 0;
};

} // namespace mscan::testing
