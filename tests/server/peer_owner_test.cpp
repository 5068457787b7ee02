// The owner of the other end of a real loopback connection, looked up the way the service does:
// from the accepted socket's getpeername and getsockname.
#include "base/unique_fd.h"
#include "server/peer_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mscan::testing {
namespace {

constexpr uid_t nobody = 65534;
// Only bounds a child that never reports; the test waits on its report, not on the clock.
constexpr std::chrono::milliseconds childDeadline{10000};

// How a client reaches the listener: the families and addresses of both ends.
struct Route {
    const char* name;
    int listenFamily;
    const char* listenAddress;
    int clientFamily;
    const char* connectTo; // the listener's address as the client writes it
};

const Route routes[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    // The accepted socket is IPv6 with v4-mapped addresses; the client's is IPv4.
    {"IPv4ClientOfDualStackListener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    // The accepted socket is IPv4; the client's is IPv6 with v4-mapped addresses.
    {"DualStackClientOfIPv4Listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};

void PrintTo(const Route& route, std::ostream* out) {
    *out << route.name;
}

sockaddr_storage addressOf(int family, const char* text, std::uint16_t port) {
    sockaddr_storage a{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    }
    return a;
}

void setPort(sockaddr_storage& a, std::uint16_t port) {
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
}

std::uint16_t portOf(int fd) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// A TCP socket of `family`; an IPv6 one serves v4-mapped addresses only when `mapped`.
UniqueFd tcpSocket(int family, bool mapped) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd) << std::strerror(errno);
    if (fd && family == AF_INET6) {
        int v6Only = mapped ? 0 : 1;
        EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only), 0);
    }
    return fd;
}

bool isMapped(const char* address) {
    return std::strncmp(address, "::ffff:", 7) == 0;
}

// The service's end of a connection, with the addresses the lookup is given.
struct Accepted {
    UniqueFd fd;
    sockaddr_storage peer{};
    sockaddr_storage local{};

    std::optional<uid_t> owner() const {
        return socketOwner(reinterpret_cast<const sockaddr*>(&peer),
                           reinterpret_cast<const sockaddr*>(&local));
    }
};

class PeerOwner : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        const Route& r = GetParam();
        listener_ = tcpSocket(r.listenFamily, isMapped(r.listenAddress));
        auto address = addressOf(r.listenFamily, r.listenAddress, 0);
        socklen_t size = r.listenFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
            if (r.listenFamily == AF_INET6) GTEST_SKIP() << r.listenAddress << ": " << std::strerror(errno);
            FAIL() << r.listenAddress << ": " << std::strerror(errno);
        }
        ASSERT_EQ(::listen(listener_.get(), 8), 0);
        port_ = portOf(listener_.get());
    }

    // The listener's address as the client reaches it.
    sockaddr_storage target() const {
        return addressOf(GetParam().clientFamily, GetParam().connectTo, port_);
    }
    socklen_t targetSize() const {
        return GetParam().clientFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }

    UniqueFd connectClient() const {
        UniqueFd fd = tcpSocket(GetParam().clientFamily, isMapped(GetParam().connectTo));
        auto to = target();
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), targetSize()), 0)
            << std::strerror(errno);
        return fd;
    }

    Accepted accept() const {
        Accepted a;
        a.fd = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(a.fd) << std::strerror(errno);
        socklen_t size = sizeof a.peer;
        EXPECT_EQ(::getpeername(a.fd.get(), reinterpret_cast<sockaddr*>(&a.peer), &size), 0);
        size = sizeof a.local;
        EXPECT_EQ(::getsockname(a.fd.get(), reinterpret_cast<sockaddr*>(&a.local), &size), 0);
        return a;
    }

    UniqueFd listener_;
    std::uint16_t port_ = 0;
};

TEST_P(PeerOwner, OwnClientIsOurs) {
    UniqueFd client = connectClient();
    Accepted accepted = accept();
    EXPECT_EQ(accepted.owner(), getuid());
}

// The accept that took the process's last free descriptor still has its peer's owner found: the
// lookup needs no descriptor of its own then, its thread's socket being kept from the ones before.
TEST_P(PeerOwner, IsFoundWhenTheAcceptTookTheLastDescriptor) {
    UniqueFd before = connectClient();
    ASSERT_EQ(accept().owner(), getuid());
    UniqueFd client = connectClient();
    Accepted accepted = accept();

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = 256; // those open above it stay open
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<UniqueFd> taken;
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
        taken.push_back(std::move(fd));
    const int full = errno;
    auto owner = accepted.owner();
    taken.clear();
    limit.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    ASSERT_EQ(full, EMFILE);
    EXPECT_EQ(owner, getuid());
}

// The client end belongs to another user while the service's end is ours: a lookup that mixed up
// the two ends, or found any other socket of ours, would answer with our uid.
TEST_P(PeerOwner, AnotherUsersClientIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd control(pair[0]), childEnd(pair[1]);
    auto to = target();
    socklen_t toSize = targetSize();
    int family = GetParam().clientFamily;
    int v6Only = isMapped(GetParam().connectTo) ? 0 : 1;

    pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // Only async-signal-safe calls here. Reports 'c' once connected, then holds the connection
        // until the parent closes its end.
        ::close(pair[0]);
        char report = 'c';
        int fd = -1;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            report = 'u';
        else if ((fd = ::socket(family, SOCK_STREAM, 0)) < 0)
            report = 's';
        else if (family == AF_INET6 &&
                 ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
            report = 'o';
        else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toSize) != 0)
            report = 'n';
        if (::write(pair[1], &report, 1) != 1 || report != 'c') ::_exit(1);
        char ignored;
        while (::read(pair[1], &ignored, 1) > 0) {
        }
        ::_exit(0);
    }
    childEnd.reset();

    pollfd ready{control.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(childDeadline.count())), 1) << "the child never reported";
    char report = 0;
    ASSERT_EQ(::read(control.get(), &report, 1), 1);
    EXPECT_EQ(report, 'c') << "the child failed at step " << report;
    if (report == 'c') {
        Accepted accepted = accept();
        EXPECT_EQ(accepted.owner(), nobody);
    }

    control.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (report == 'c' ? 0 : 1)) << status;
}

// A client that has closed its socket leaves a connection the kernel still knows (orphaned, then
// in TIME_WAIT with uid 0) but that no process holds: it has no owner.
TEST_P(PeerOwner, ClosedClientHasNoOwner) {
    UniqueFd client = connectClient();
    Accepted accepted = accept();
    ASSERT_TRUE(client.close());
    EXPECT_EQ(accepted.owner(), std::nullopt);
}

// Tuples that match no connection give nothing: a client port that is bound but connected
// nowhere, and the reverse of a real connection's port pair, whose own end is the listener: the
// kernel answers that one with the listening socket, which is not the socket asked for.
TEST_P(PeerOwner, TupleNobodyHoldsHasNoOwner) {
    UniqueFd client = connectClient();
    Accepted accepted = accept();
    sockaddr_storage clientAddress{};
    socklen_t size = sizeof clientAddress;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientAddress), &size), 0);

    UniqueFd unconnected = tcpSocket(GetParam().clientFamily, isMapped(GetParam().connectTo));
    setPort(clientAddress, 0);
    ASSERT_EQ(::bind(unconnected.get(), reinterpret_cast<sockaddr*>(&clientAddress), size), 0)
        << std::strerror(errno);
    std::uint16_t freePort = portOf(unconnected.get());
    {
        SCOPED_TRACE("a bound port with no connection");
        Accepted other{UniqueFd(), accepted.peer, accepted.local};
        setPort(other.peer, freePort);
        EXPECT_EQ(other.owner(), std::nullopt);
    }
    {
        SCOPED_TRACE("the listener's port as the peer's");
        Accepted other{UniqueFd(), accepted.local, accepted.peer};
        setPort(other.local, freePort);
        EXPECT_EQ(other.owner(), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, PeerOwner, ::testing::ValuesIn(routes),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return std::string(info.param.name);
                         });

TEST(PeerOwnerArguments, MixedOrUnknownFamiliesHaveNoOwner) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    sockaddr unixAddress{};
    unixAddress.sa_family = AF_UNIX;
    auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
    auto* a6 = reinterpret_cast<const sockaddr*>(&v6);
    EXPECT_EQ(socketOwner(a4, a6), std::nullopt);
    EXPECT_EQ(socketOwner(&unixAddress, &unixAddress), std::nullopt);
    EXPECT_EQ(socketOwner(nullptr, a4), std::nullopt);
}

} // namespace
} // namespace mscan::testing
