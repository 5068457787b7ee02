#pragma once
// certutil, run as the user against one NSS database. Every run that may need a password reads it
// from an empty file: a database protected by a password then fails at once, where certutil would
// otherwise ask on a terminal it does not have, again and again.

#include "tls/nss_databases.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace mscan {

class CertutilTool {
public:
    struct Run {
        bool started = false; // false: there is no certutil to run
        bool ok = false;      // it ran and exited with 0
        std::string output;   // what it printed, trimmed
    };

    CertutilTool(std::filesystem::path program, std::chrono::milliseconds timeout)
        : program_(std::move(program)), timeout_(timeout) {}

    bool exists() const;
    // `certutil -L -d DB -n NICK`: the detailed listing of the nickname's certificates.
    Run list(const NssDatabase& database, const std::string& nickname) const;
    // `certutil -A -t "C,," …`: adds the certificate of `pemFile`, or sets its trust when it is there.
    Run add(const NssDatabase& database, const std::string& nickname,
            const std::filesystem::path& pemFile) const;
    // `certutil -D`: deletes one certificate of the nickname (the first of several).
    Run remove(const NssDatabase& database, const std::string& nickname) const;
    // `certutil -N --empty-password`: a new empty database in an existing folder.
    Run create(const NssDatabase& database) const;

private:
    Run run(const std::vector<std::string>& arguments) const;

    std::filesystem::path program_;
    std::chrono::milliseconds timeout_;
};

} // namespace mscan
