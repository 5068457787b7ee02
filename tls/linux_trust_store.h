#pragma once
// The trust store of a Linux computer: the user's NSS databases, which Chrome, Chromium and
// Firefox read, and the machine's store of roots, which every other program reads. Reading and the
// databases need no one's permission; the machine's store is written by our helper under pkexec,
// after an administrator's password.

#include "tls/chain_verify.h"
#include "tls/trust_store.h"

#include <chrono>
#include <filesystem>

namespace mscan {

struct LinuxTrustTimings {
    // One certutil run; a database it cannot open never makes it wait longer.
    std::chrono::milliseconds certutil{30000};
    // pkexec, including the time the administrator takes to type the password.
    std::chrono::milliseconds pkexec{600000};
};

struct LinuxTrustSettings {
    std::filesystem::path home;     // empty: $HOME, else the account's home folder
    std::filesystem::path certutil; // empty: certutil beside this program, else /usr/bin/certutil
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path helper;          // empty: merivantis-scan-trust beside this program
    SystemRoots systemRoots;               // empty: OpenSSL's defaults
    std::filesystem::path temporaryFolder; // empty: $TMPDIR, else /tmp
    LinuxTrustTimings timings;
};

class LinuxTrustStore : public TrustStore {
public:
    explicit LinuxTrustStore(LinuxTrustSettings settings = {});

    // Runs certutil as this user; never asks anything.
    bool trusted(X509* server, X509* ca) override;
    // The statuses are those of TrustFailure, the first failure's; the text has a sentence for each.
    Added add(X509* ca) override;

private:
    LinuxTrustSettings settings_;
};

} // namespace mscan
