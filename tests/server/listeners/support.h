#pragma once
// What the socket-level tests of the service share: a real TLS identity made once per test
// executable, free ports, plain socket clients, the log's messages, and running one test in a
// child process (in a network namespace of its own, or with lowered limits).

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/log.h"
#include "server/tls_identity.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/log_messages.h"
#include "tls/local_cert.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace mscan::testing {

namespace fs = std::filesystem;

// A folder of the test's own, removed afterwards.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        path_ = fs::temp_directory_path() /
                ("mscan-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path path_;
};

// The identity LocalCert makes, made once for all tests of the executable; a child process of
// runInChild() loads the parent's.
struct TestIdentity {
    TlsIdentity identity;
    fs::path caFile;
};

inline constexpr const char* identityVariable = "MSCAN_TEST_IDENTITY_DIR";

inline const TestIdentity& testIdentity() {
    static TempDir dir("identity");
    static TestIdentity made = [] {
        const char* inherited = std::getenv(identityVariable);
        LocalCert::Setup setup;
        setup.dir = inherited ? fs::path(inherited) : dir.path() / "tls";
        setup.computerName = [] { return std::optional<std::string>("Тест"); };
        Log log(dir.path() / "log");
        auto loaded = LocalCert::ensure(log, setup);
        return TestIdentity{{loaded.secIdentity.key, loaded.secIdentity.chain}, setup.dir / "ca.pem"};
    }();
    return made;
}

// The messages of the log, without their time stamps.
inline std::vector<std::string> logMessages(const Log& log) {
    return logMessages(log.file());
}

// A port that is free on both 127.0.0.1 and ::1 right now.
inline std::uint16_t freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(v4.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
        socklen_t size = sizeof a;
        ::getsockname(v4.get(), reinterpret_cast<sockaddr*>(&a), &size);
        UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = a.sin_port;
        int one = 1;
        ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) return ntohs(a.sin_port);
    }
    ADD_FAILURE() << "no free port";
    return 0;
}

// A blocking TCP client socket connected to `host` ("127.0.0.1" or "::1").
inline UniqueFd connectTo(const std::string& host, std::uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) fd.reset();
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Received {
    std::string bytes;
    bool closed = false; // the peer ended the stream (or reset it) before the time-out
};

// Reads until the peer closes or `timeout` passes.
inline Received receiveAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Received r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// The local port of a connected socket.
inline std::uint16_t localPort(int fd) {
    sockaddr_in6 a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin6_port); // sin_port and sin6_port share their place
}

// Whether the service's end of the connection between `serverPort` and `clientPort` is closed:
// gone from the kernel's table, or left there without an owner (inode 0) while the kernel
// finishes the TCP close on its own. A peer cannot see this once it has had our FIN.
inline bool serviceSideClosed(std::uint16_t serverPort, std::uint16_t clientPort) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const auto& line : text::split(testFile::text(table).value_or(""), "\n", true)) {
            auto fields = text::split(text::trimSpaces(line), " ", true);
            if (fields.size() < 10 || fields[0] == "sl") continue;
            auto portOf = [](const std::string& address) {
                return static_cast<std::uint16_t>(
                    std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
            };
            if (portOf(fields[1]) == serverPort && portOf(fields[2]) == clientPort) return fields[9] == "0";
        }
    }
    return true;
}

// Checks `done` every few milliseconds until it holds or `timeout` passes (for conditions that
// have no event to wait on).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the current test again in a child process whose environment has `marker`=1, optionally
// inside a private network namespace with its loopback interface up. Returns false when the
// child could not be set up here (the caller skips); fails the test when the child failed.
inline bool runInChild(const std::string& marker, bool privateNetwork, std::string* whyNot) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    auto self = fs::read_symlink("/proc/self/exe");
    process::Options options;
    options.environment[marker] = "1";
    options.environment[identityVariable] = testIdentity().caFile.parent_path().string();
    process::Result result;
    if (privateNetwork) {
        result = process::run(
            "/usr/bin/unshare",
            {"-n", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", self.string(), filter},
            options);
        if (!result.started || result.output.find("unshare failed") != std::string::npos ||
            result.output.find("unshare:") == 0) {
            *whyNot = "no private network namespace here (unshare -n not permitted): " + result.error +
                      text::trimWhitespaceAndNewlines(result.output);
            return false;
        }
    } else {
        result = process::run(self, {filter}, options);
    }
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
    return true;
}

inline bool inChild(const std::string& marker) {
    return std::getenv(marker.c_str()) != nullptr;
}

} // namespace mscan::testing
