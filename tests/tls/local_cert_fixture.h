/*
 * Each test gets a fresh folder tree from SetUp, which also fills setup_; tests hand that and the
 * log to LocalCert::ensure, then read the results back through the helpers. The counting script
 * and runs() work together through one file under root_. TearDown deletes the whole tree.
 */
#pragma once
// What the LocalCert tests share: a folder of the test's own for the certificate directory and the
// log, the real /usr/bin/openssl, and a look at the files as a user would see them.

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/log.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/log_messages.h"
#include "tls/local_cert.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/x509.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace mscan::testing {

namespace fs = std::filesystem;

// A non-zero exit is recorded as a non-fatal failure, so the caller still gets the output and
// carries on.
inline std::string runOpenssl(const std::vector<std::string>& arguments) {
    auto result = process::run("/usr/bin/openssl", arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
}

inline std::vector<std::string> logLines(const Log& log) {
    return logMessages(log.file());
}

// Compares the certificates themselves, not the pointers, so one in memory can match one read from
// disk.
inline bool sameCertificate(X509* a, X509* b) {
    return X509_cmp(a, b) == 0;
}

// Not recursive, and throws if the folder doesn't exist.
inline std::set<std::string> entriesOf(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

class LocalCertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parameterised names hold a "/": one folder, not two.
        auto name =
            text::replaceAll(::testing::UnitTest::GetInstance()->current_test_info()->name(), "/", "-");
        // The process id keeps test processes running at the same time apart.
        root_ = fs::temp_directory_path() / ("mscan-localcert-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        log_ = std::make_unique<Log>(root_ / "log");
        // Only root_ exists so far; the code under test has to create this path.
        setup_.dir = root_ / "data" / "tls";
        setup_.computerName = [] { return std::optional<std::string>("Anna/Office"); };
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string file(const char* name) const { return (setup_.dir / name).string(); }
    // The placeholder lets before-and-after comparisons notice a file that vanished.
    std::string content(const char* name) const {
        return testFile::text(setup_.dir / name).value_or("<missing>");
    }
    std::set<std::string> entries() const { return entriesOf(setup_.dir); }
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> all;
        for (const auto& name : entries())
            all[name] = content(name.c_str());
        return all;
    }

    // A wrapper around the real tool that records each run's first argument.
    fs::path countingTool() {
        auto script = root_ / "openssl-counting";
        // The stream is a temporary, closed at the end of this statement, before anything runs the
        // script. With arguments "x509 -in a" it appends "x509"; exec then passes on the real
        // tool's exit status.
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << (root_ / "runs").string()
                              << "'\nexec /usr/bin/openssl \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // Empty when the script never ran, as the file can't be opened.
    std::vector<std::string> runs() const {
        std::vector<std::string> names;
        std::ifstream in(root_ / "runs");
        for (std::string line; std::getline(in, line);)
            names.push_back(line);
        return names;
    }

    fs::path root_;
    std::unique_ptr<Log> log_;
    LocalCert::Setup setup_;
};

} // namespace mscan::testing
