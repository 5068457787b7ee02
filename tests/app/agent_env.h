#pragma once
// A home of the test's own for the agent: HOME and the XDG folders point into a fresh folder, and
// SANE sees only its virtual test scanners. The agent's files all land there. By default it is the
// home of a user who has been here before: the agreement accepted, the bundles already in
// ~/Applications (a link to the build's bundle folder, so no move is offered) and, since no one
// answers the trust question in a test, the test build told to leave the trust step out.

#include "base/files.h"
#include "base/text.h"
#include "tests/fakes/log_messages.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace mscan::testing {

class AgentHome {
public:
    enum class Visit { returning, first };

    explicit AgentHome(Visit visit = Visit::returning) {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("mscan-agent-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "sane");
        files::replaceAtomically(root_ / "sane" / "dll.conf", "test\n");
        files::replaceAtomically(root_ / "sane" / "test.conf", "number_of_devices 2\n");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("SANE_CONFIG_DIR", (root_ / "sane").c_str(), 1);
        // For agents started as children (this process has read its own options already): SANE's
        // test backend leaks buffers of its own, and once sane_exit has unloaded it the sanitizer
        // build cannot tell them from ours. The in-process tests keep checking the agent's code.
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        std::filesystem::create_directories(root_ / "home");
        if (visit == Visit::first) return;
        acceptAgreement(dataDir(), 1);
        std::filesystem::create_directories(root_ / "config");
        files::replaceAtomically(preferencesFile(), "skipTrust=true\n");
#ifdef MSCAN_TEST_BUNDLE_EXE
        std::filesystem::create_symlink(bundleFolder(), root_ / "home" / "Applications");
#endif
    }

    // Records `version` of the agreement as accepted in the data folder `data`.
    static void acceptAgreement(const std::filesystem::path& data, int version) {
        std::filesystem::create_directories(data);
        files::replaceAtomically(data / "license-accepted.txt",
                                 std::to_string(version) + "|19.12.2026 10:00:00");
    }
#ifdef MSCAN_TEST_BUNDLE_EXE
    // Where the build puts both bundles.
    static std::filesystem::path bundleFolder() {
        return std::filesystem::path(MSCAN_TEST_BUNDLE_EXE)
            .parent_path()
            .parent_path()
            .parent_path()
            .parent_path();
    }
#endif
    ~AgentHome() {
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path dataDir() const {
        return root_ / "data" / "MERIVANTIS Scan for Mac TEST";
    }
    std::filesystem::path preferencesFile() const {
        return root_ / "config" / "bg.oskerun.MerivantisScan.test.conf";
    }
    std::filesystem::path logFile() const {
        return dataDir() / "log" / "scan.log";
    }
    std::filesystem::path caFile() const {
        return dataDir() / "tls" / "ca.pem";
    }
    const std::filesystem::path& root() const {
        return root_;
    }

    // The messages of the log, without their time stamps.
    std::vector<std::string> messages() const {
        return logMessages(logFile());
    }
    bool logHas(const std::string& message) const {
        for (const auto& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& m : messages())
            n += m.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::filesystem::path root_;
};

} // namespace mscan::testing
