#include "server/peer_owner.h"

#include "base/unique_fd.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <utility>

namespace mscan {

namespace {

// The kernel answers an exact lookup while it handles the request; the time-out only keeps a
// kernel that never answers from holding the caller.
constexpr std::chrono::milliseconds answerTimeout{1000};

// The answer is one inet_diag_msg and a few small attributes; netlink's customary buffer holds
// it many times over. A larger datagram is taken as malformed.
constexpr std::size_t answerBytes = 8192;

// Each thread keeps its socket, and numbers its lookups: an answer that comes after its lookup
// gave up has an old number and is passed over.
thread_local __u32 lastSequence = 0;

// One TCP socket as the kernel names it: its family, its own address and port (src) and its
// remote ones (dst), in network byte order. An IPv4 address fills the first word only.
struct SocketId {
    std::uint8_t family = AF_UNSPEC;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::array<std::uint32_t, 4> src{};
    std::array<std::uint32_t, 4> dst{};
    std::uint32_t interface = 0;

    bool sameSocket(const SocketId& other) const {
        return family == other.family && sport == other.sport && dport == other.dport && src == other.src &&
               dst == other.dst;
    }
};

bool v4Mapped(const std::array<std::uint32_t, 4>& a) {
    static_assert(sizeof a == sizeof(in6_addr));
    in6_addr address;
    std::memcpy(&address, a.data(), sizeof address);
    return IN6_IS_ADDR_V4MAPPED(&address);
}

// A connection between two v4-mapped addresses is an IPv4 one: whichever side has an IPv6
// socket, the other side's may be an IPv4 socket, and the kernel reports each in its own family.
SocketId folded(SocketId id) {
    if (id.family == AF_INET6 && v4Mapped(id.src) && v4Mapped(id.dst)) {
        id.family = AF_INET;
        id.src = {id.src[3], 0, 0, 0};
        id.dst = {id.dst[3], 0, 0, 0};
    }
    return id;
}

// The two addresses of one family, copied out of their generic form.
template <typename Address>
std::pair<Address, Address> both(const sockaddr* own, const sockaddr* remote) {
    std::pair<Address, Address> addresses;
    std::memcpy(&addresses.first, own, sizeof(Address));
    std::memcpy(&addresses.second, remote, sizeof(Address));
    return addresses;
}

std::optional<SocketId> idOf(const sockaddr* own, const sockaddr* remote) {
    if (!own || !remote || own->sa_family != remote->sa_family) return std::nullopt;
    SocketId id;
    id.family = static_cast<std::uint8_t>(own->sa_family);
    if (id.family == AF_INET) {
        auto [o, r] = both<sockaddr_in>(own, remote);
        id.sport = o.sin_port;
        id.dport = r.sin_port;
        id.src[0] = o.sin_addr.s_addr;
        id.dst[0] = r.sin_addr.s_addr;
    } else if (id.family == AF_INET6) {
        auto [o, r] = both<sockaddr_in6>(own, remote);
        id.sport = o.sin6_port;
        id.dport = r.sin6_port;
        std::memcpy(id.src.data(), &o.sin6_addr, sizeof o.sin6_addr);
        std::memcpy(id.dst.data(), &r.sin6_addr, sizeof r.sin6_addr);
        // A link-local socket is bound to its interface and is found only with it.
        id.interface = o.sin6_scope_id;
    } else {
        return std::nullopt;
    }
    return folded(id);
}

SocketId idOf(const inet_diag_msg& answer) {
    SocketId id;
    id.family = answer.idiag_family;
    id.sport = answer.id.idiag_sport;
    id.dport = answer.id.idiag_dport;
    std::memcpy(id.src.data(), answer.id.idiag_src, sizeof answer.id.idiag_src);
    std::memcpy(id.dst.data(), answer.id.idiag_dst, sizeof answer.id.idiag_dst);
    return folded(id);
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};
static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)), "the request has no padding");

Request requestFor(const SocketId& id, __u32 sequence) {
    Request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST; // no NLM_F_DUMP: the kernel looks up the one socket
    r.header.nlmsg_seq = sequence;
    r.body.sdiag_family = id.family;
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = ~0U;
    r.body.id.idiag_sport = id.sport;
    r.body.id.idiag_dport = id.dport;
    std::memcpy(r.body.id.idiag_src, id.src.data(), sizeof r.body.id.idiag_src);
    std::memcpy(r.body.id.idiag_dst, id.dst.data(), sizeof r.body.id.idiag_dst);
    r.body.id.idiag_if = id.interface;
    r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return r;
}

UniqueFd diagSocket() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fd;
    using namespace std::chrono;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(duration_cast<seconds>(answerTimeout).count());
    timeout.tv_usec = static_cast<suseconds_t>((answerTimeout % seconds(1)) / microseconds(1));
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) fd.reset();
    return fd;
}

// This thread's socket: one made for each lookup cost a socket(), its bind and a close on every
// connection accepted. Made again after a failure (no free descriptor then).
int diagSocketOfThisThread() {
    thread_local UniqueFd fd;
    if (!fd) fd = diagSocket();
    return fd.get();
}

// Whether a datagram from the kernel answers the lookup numbered `sequence`.
bool answers(const unsigned char* data, std::size_t size, __u32 sequence) {
    nlmsghdr header;
    if (size < sizeof header) return false;
    std::memcpy(&header, data, sizeof header);
    return header.nlmsg_seq == sequence;
}

// The owner in the datagram that answers our request about `asked`.
std::optional<uid_t> ownerIn(const unsigned char* data, std::size_t size, const SocketId& asked) {
    nlmsghdr header;
    if (size < sizeof header) return std::nullopt;
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) return std::nullopt;
    // NLMSG_ERROR carries the refusal (ENOENT: no such socket); we asked for no acknowledgement.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    inet_diag_msg answer;
    std::memcpy(&answer, data + NLMSG_HDRLEN, sizeof answer);
    if (!idOf(answer).sameSocket(asked)) return std::nullopt;
    // A socket without an inode is held by no process: a closed connection lingering (orphaned,
    // or in TIME_WAIT, where the kernel reports uid 0), or a request not yet accepted. Its uid is
    // either stale or a stand-in, so nobody is its owner.
    if (answer.idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(answer.idiag_uid);
}

} // namespace

std::optional<uid_t> socketOwner(const sockaddr* peer, const sockaddr* local) {
    auto asked = idOf(peer, local);
    if (!asked) return std::nullopt;
    int fd = diagSocketOfThisThread();
    if (fd < 0) return std::nullopt;

    const __u32 sequence = ++lastSequence;
    Request request = requestFor(*asked, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

    alignas(nlmsghdr) unsigned char answer[answerBytes];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromSize = sizeof from;
        // MSG_TRUNC: the datagram's whole length, so that a truncated one is noticed.
        ssize_t received =
            ::recvfrom(fd, answer, sizeof answer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0 || static_cast<std::size_t>(received) > sizeof answer) return std::nullopt;
        // Only the kernel (port 0) answers; anything else is not an answer.
        if (fromSize != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return std::nullopt;
        auto size = static_cast<std::size_t>(received);
        if (answers(answer, size, sequence)) return ownerIn(answer, size, *asked);
    }
}

} // namespace mscan
