#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) asked for the one socket of that connection.

#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace mscan {

// The user owning the socket on this machine whose own address is `peer` and whose remote
// address is `local`: the other end of a TCP connection we accepted, found through the
// kernel's socket diagnostics. Nothing when it cannot be found (no such socket, netlink refused,
// a malformed answer), and nothing for a socket that no process holds any more (closed by its
// process, or lingering in TIME_WAIT): the uid the kernel gives for those is stale or a stand-in (0).
// An owner outside our user namespace is given as the overflow uid (65534), as the kernel maps it.
// Both addresses are of one family, AF_INET or AF_INET6, as accept() and getsockname() give them;
// v4-mapped IPv6 addresses are looked up as the IPv4 ones they stand for. Thread-safe (each
// calling thread keeps a netlink socket of its own for its lookups), allocates nothing, and waits
// for the kernel's answer for at most a second.
std::optional<uid_t> socketOwner(const sockaddr* peer, const sockaddr* local);

} // namespace mscan
