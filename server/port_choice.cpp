/*
 * Walks the candidate ports in order, on the calling thread. A port is first probed by connecting
 * to it over loopback, and one that answers is passed over; otherwise the `listen` callback tries
 * to open it. If the callback reports the port in use, probe and attempt are repeated until it
 * opens, fails for another reason or the attempts run out.
 */
#include "server/port_choice.h"

#include "base/unique_fd.h"
#include "core/log.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace mscan {

namespace {

// Whether a plain TCP connection to `address` is accepted within `wait`.
bool accepts(const sockaddr* address, socklen_t length, std::chrono::milliseconds wait) {
    UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Worked out anew on each pass, so a signal does not lengthen the wait. A negative time
        // would make poll() wait without limit; zero still gets one look.
        if (left.count() < 0) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // A refused connection also wakes poll(), so only SO_ERROR tells success from failure.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        return error == 0;
    }
}

} // namespace

std::optional<PortChoice::Chosen> PortChoice::choose(const std::vector<std::uint16_t>& candidates,
                                                     const Listen& listen, Log& log,
                                                     PortChoiceTimings timings) {
    for (auto p : candidates) {
        auto name = std::to_string(p);
        if (taken(p, timings.probe)) {
            log.add("Порт " + name + " е зает от друга програма.");
            continue;
        }
        auto attempt = listen(p);
        if (!attempt.listener && attempt.inUse) {
            log.add("Порт " + name + " още е задържан от затворени връзки - изчаква се до 40 секунди.");
            for (int i = 1; i <= timings.heldAttempts; ++i) {
                // This pass still counts as an attempt and leaves `attempt` as it was, so a port
                // that keeps answering is given up below.
                if (taken(p, timings.probe)) continue; // the probe took its time: no pause
                std::this_thread::sleep_for(timings.heldPause);
                attempt = listen(p);
                if (attempt.listener || !attempt.inUse) break;
            }
        }
        if (!attempt.listener) {
            log.add("Порт " + name + " не става.");
            continue;
        }
        return Chosen{p, std::move(attempt.listener)};
    }
    return std::nullopt;
}

bool PortChoice::taken(std::uint16_t port, std::chrono::milliseconds perHost) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each host has its own wait: with 500 ms, two silent hosts take about a second.
    if (accepts(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, perHost)) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return accepts(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, perHost);
}

} // namespace mscan
