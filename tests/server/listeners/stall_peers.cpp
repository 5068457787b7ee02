// A local program that opens connections to the service and never finishes what it owes:
//   stall_peers KIND COUNT PORT [UID]
// KIND is "idle" (nothing sent), "partial" (half a TLS record), "hello" (a ClientHello, never
// the Finished) or "head" (a whole handshake, then a request head without its end). With UID it
// first becomes that user. Its standard input is the test's socket: it writes "r" once every
// connection stands and "c" once the service has closed them all, and it ends when the test
// closes that socket. Failures are written there as "e " and a reason.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void report(std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)::send(STDIN_FILENO, text.data(), text.size(), MSG_NOSIGNAL);
}

[[noreturn]] void fail(const std::string& why) {
    report("e " + why);
    std::_Exit(1);
}

int connectTo(bool v6, std::uint16_t port) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) fail(std::string("connect: ") + std::strerror(errno));
    return fd;
}

// A whole TLS handshake on `fd`, then a request head without its end.
void handshakeAndHalfAHead(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd); // the descriptor stays open when the SSL goes
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) fail("the handshake failed");
    constexpr std::string_view unfinished = "GET /status HTTP/1.1\r\nHost: localhost\r\n";
    if (SSL_write(ssl, unfinished.data(), static_cast<int>(unfinished.size())) <= 0)
        fail("the head could not be sent");
    SSL_free(ssl);
}

// A ClientHello on `fd`, made in memory: the service's answer never reaches the client, so the
// client's Finished never comes, however fast the service answers.
void helloOnly(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (int rc = SSL_connect(ssl); SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) fail("no ClientHello made");
    char* hello = nullptr;
    long size = BIO_get_mem_data(out, &hello);
    if (size <= 0 || ::send(fd, hello, static_cast<std::size_t>(size), MSG_NOSIGNAL) != size)
        fail("the ClientHello could not be sent");
    SSL_free(ssl);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: stall_peers KIND COUNT PORT [UID]");
    const std::string kind = argv[1];
    const int count = std::atoi(argv[2]);
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    if (kind != "idle" && kind != "partial" && kind != "hello" && kind != "head")
        fail("unknown kind " + kind);

    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (argc > 4) {
        auto id = static_cast<uid_t>(std::atol(argv[4]));
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
            fail(std::string("cannot become that user: ") + std::strerror(errno));
    }

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    std::vector<pollfd> watched;
    watched.reserve(static_cast<std::size_t>(count) + 1);
    watched.push_back({STDIN_FILENO, POLLIN, 0});
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(i % 2 == 1, port);
        if (kind == "partial" && ::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL) != 3) fail("half a record");
        if (kind == "hello") helloOnly(context, fd);
        if (kind == "head") handshakeAndHalfAHead(context, fd);
        watched.push_back({fd, POLLIN, 0});
    }
    SSL_CTX_free(context);
    report("r");

    // Whatever the service sends is read and dropped, until each stream ends.
    std::size_t open = watched.size() - 1;
    char buffer[16384];
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail(std::string("poll: ") + std::strerror(errno));
        }
        if (watched[0].revents != 0) return 0; // the test is done with us
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            ::close(watched[i].fd);
            watched[i].fd = -1;
            if (--open == 0) report("c");
        }
    }
}
