#pragma once
// The trust store of a Linux computer: the user's NSS databases, which Chrome, Chromium and
// Firefox read, and the machine's store of roots, which every other program reads. The browsers'
// databases are what counts, and they need no one's permission; the machine's store is written by
// our helper under pkexec, after an administrator's password, and asked for once per CA: what it
// answered is remembered in a record of the data folder (TrustRecord).

#include "tls/chain_verify.h"
#include "tls/chromium_installs.h"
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
    std::filesystem::path home; // empty: $HOME, else the account's home folder
    // The XDG folders the browsers follow. Empty: $XDG_DATA_HOME and $XDG_CONFIG_HOME when `home`
    // is this process's own, else (and when those are not set) ~/.local/share and ~/.config.
    std::filesystem::path dataHome;
    std::filesystem::path configHome;
    std::filesystem::path certutil; // empty: certutil beside this program, else /usr/bin/certutil
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path helper;           // empty: merivantis-scan-trust beside this program
    SystemRoots systemRoots;                // empty: OpenSSL's defaults
    std::filesystem::path systemRoot = "/"; // where remove() looks for our file in the machine's store
    std::filesystem::path temporaryFolder;  // empty: $TMPDIR, else /tmp
    std::filesystem::path record;           // empty: "ca-trust.txt" in the data folder
    chromiumInstalls::Places chromium;      // where Chromium's installs are looked for
    LinuxTrustTimings timings;
};

class LinuxTrustStore : public TrustStore {
public:
    explicit LinuxTrustStore(LinuxTrustSettings settings = {});

    // Runs certutil as this user; never asks anything. The machine's store has no say: no browser
    // on Linux reads it for a CA of its user's.
    Trust trust(X509* server, X509* ca) override;
    // Writes every database the browsers read, and makes Chromium's where it will need one; asks
    // for the machine's store unless it holds the CA or was asked for this CA before. The statuses
    // are those of TrustFailure, the first failure's; the text has a sentence for each.
    Added add(X509* ca) override;

    // The outcome of remove(): status 0 when nothing was left behind, otherwise the first
    // failure's number (TrustFailure) and a sentence for each.
    struct Removed {
        int status = 0;
        std::string text;
    };
    // Takes every certificate of the CA's name out of the browsers' databases (as this user, no
    // password) and this user's file out of the machine's store when it holds one (an
    // administrator's password), and forgets the record.
    Removed remove(X509* ca);

private:
    LinuxTrustSettings settings_;
};

} // namespace mscan
