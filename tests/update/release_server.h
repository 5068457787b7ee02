#pragma once
// The HTTPS release server of release_server.py, on loopback with a certificate for "localhost"
// made by openssl for the test, and the request log it keeps.

#include "base/process.h"
#include "base/text.h"
#include "tests/base/scratch.h"
#include "tests/update/release_keys.h"

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace mscan::testing {

class ReleaseServer {
public:
    // Serves the files of `root`; certificate and key go to `dir`.
    ReleaseServer(const std::filesystem::path& dir, std::filesystem::path root) : root_(std::move(root)) {
        caFile_ = dir / "server.pem";
        auto key = dir / "server-key.pem";
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", caFile_});
        requests_ = dir / "requests.log";
        scratch::writeFile(requests_, "");
        process::Options options;
        options.discardErrors = true;
        child_ = process::Child::start(
            "/usr/bin/python3", {std::string(MSCAN_RELEASE_SERVER), caFile_, key, root_, requests_}, options);
        if (!child_) throw std::runtime_error("release server did not start");
        // The port line is the server's word that it listens.
        std::string line;
        char c;
        pollfd p{child_->output(), POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && ::read(child_->output(), &c, 1) == 1 && c != '\n')
            line += c;
        port_ = std::stoi(line);
    }

    // The release folder for `mode` (see release_server.py), under the host name the certificate has.
    std::string url(const std::string& mode, const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(port_) + "/" + mode + "/";
    }
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::filesystem::path& root() const { return root_; }
    // The requests so far, one "path<TAB>User-Agent" each.
    std::vector<std::string> requests() const {
        return text::split(scratch::readFile(requests_), "\n", true);
    }

private:
    std::filesystem::path root_, caFile_, requests_;
    std::optional<process::Child> child_;
    int port_ = 0;
};

} // namespace mscan::testing
