// tls_load: a load of HTTPS GET requests, each on a connection of its own, from CLIENTS threads at
// once. Each request: a TCP connection to ADDRESS:PORT, a full TLS handshake at the one version
// asked for (no session resumed), the chain checked against the CA file and NAME, one GET, the
// answer read to its Content-Length (or to the server's close when it gives none), then the close.
// It prints one line of key=value pairs: the requests answered (status 200, and the body EXPECT when
// given) and failed, the wall time, the rate, and the median, 90th percentile and largest time of
// one request, from before its connect to the last byte of its answer.
#include "base/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace mscan {
namespace {

using Clock = std::chrono::steady_clock;

// A server that stops answering fails the request after this long, instead of holding its client.
constexpr int ioTimeoutSeconds = 10;
// An answer larger than this is a fault of the server under test.
constexpr std::size_t maxAnswerBytes = 1 << 20;

// Port 0 and an empty ca mean "not given": parse() refuses to return options that still hold
// either.
struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string name = "localhost";
    std::string ca;
    std::string path = "/status";
    // What a browser offers first; the machine's OpenSSL configuration may put slower curves first.
    std::string groups = "X25519:P-256";
    int version = TLS1_3_VERSION;
    int clients = 8;
    int requests = 1000;
    // Unset and empty differ: without --expect the body is not compared, while an empty value
    // demands an empty body.
    std::optional<std::string> expect;
};

// Two overloads let one deleter serve both Context and Session.
struct FreeSsl {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};
using Context = std::unique_ptr<SSL_CTX, FreeSsl>;
using Session = std::unique_ptr<SSL, FreeSsl>;

// Describes the failure of `step` from the best source at hand: the oldest error in this thread's
// OpenSSL queue, else errno, else "closed". The rest of the queue is dropped, so that leftovers
// are not reported for a later failure. errno counts only when it is fresh, which is why request()
// zeroes it before the handshake and before each read.
std::string tlsError(const char* step) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return std::string(step) + ": " + (code != 0 ? text : errno != 0 ? std::strerror(errno) : "closed");
}

// The whole text must be a decimal int: "", " 8", "+8", "8x" and a value out of int's range give
// nothing. A minus sign is accepted, so callers check the range themselves.
std::optional<int> number(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Folds ASCII letters only, whatever the locale: 'C' (67) becomes 'c' (99). HTTP field names are
// case-insensitive, so a server may send "content-length" in any case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// What the head says: the status code and the Content-Length, when given.
struct Head {
    int status = 0;
    // Without a value the body runs until the server closes.
    std::optional<std::size_t> length;
};

// Takes the head without its closing blank line. Nothing is returned when the status line or a
// Content-Length cannot be read; other fields are skipped, and of several lengths the last one
// stands.
std::optional<Head> parseHead(std::string_view head) {
    auto lineEnd = head.find("\r\n");
    auto statusLine = head.substr(0, lineEnd);
    auto space = statusLine.find(' ');
    if (space == std::string_view::npos || !statusLine.starts_with("HTTP/")) return std::nullopt;
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on are "200".
    auto code = number(statusLine.substr(space + 1, 3));
    if (!code) return std::nullopt;
    Head parsed{*code, std::nullopt};
    // Each turn takes the line after lineEnd. The last line has no "\r\n" behind it: next is then
    // npos, the line runs to the end of the head, and the loop stops.
    while (lineEnd != std::string_view::npos) {
        auto next = head.find("\r\n", lineEnd + 2);
        auto line = head.substr(lineEnd + 2, next == std::string_view::npos ? next : next - lineEnd - 2);
        if (startsWithNoCase(line, "content-length:")) {
            // 15 is the length of "content-length:", so "Content-Length: 8" leaves " 8", and the
            // loop below strips the space that number() would refuse.
            auto value = line.substr(15);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            auto length = number(value);
            if (!length || *length < 0) return std::nullopt;
            parsed.length = static_cast<std::size_t>(*length);
        }
        lineEnd = next;
    }
    return parsed;
}

// Arguments come in pairs of key and value, and a repeated key overrides the earlier one. An
// unknown key, a key without a value or a value out of range gives nothing, which main() answers
// with the usage text.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        std::string_view key = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[i + 1];
        if (key == "--address") {
            options.address = value;
        } else if (key == "--port") {
            auto port = number(value);
            // The range is checked before the cast to 16 bits, which would turn 70000 into 4464.
            if (!port || *port <= 0 || *port > 65535) return std::nullopt;
            options.port = static_cast<std::uint16_t>(*port);
        } else if (key == "--name") {
            options.name = value;
        } else if (key == "--ca") {
            options.ca = value;
        } else if (key == "--groups") {
            options.groups = value;
        } else if (key == "--path") {
            options.path = value;
        } else if (key == "--tls") {
            if (value != "1.2" && value != "1.3") return std::nullopt;
            options.version = value == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
        } else if (key == "--clients" || key == "--requests") {
            auto count = number(value);
            if (!count || *count <= 0) return std::nullopt;
            (key == "--clients" ? options.clients : options.requests) = *count;
        } else if (key == "--expect") {
            options.expect = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.port == 0 || options.ca.empty()) return std::nullopt;
    return options;
}

// Builds the one context that all client threads share; it is fully set up before the first of
// them starts. On failure returns null and leaves the reason in `error`.
Context makeContext(const Options& options, std::string& error) {
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        error = tlsError("SSL_CTX_new");
        return nullptr;
    }
    // The same minimum and maximum pin the version: a server that lacks it fails the handshake
    // instead of settling on another.
    SSL_CTX_set_min_proto_version(context.get(), options.version);
    SSL_CTX_set_max_proto_version(context.get(), options.version);
    // Every connection shakes hands in full: no session is kept to resume.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // A server that closes without close_notify after a whole answer is not a failure.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set1_groups_list(context.get(), options.groups.c_str()) != 1) {
        error = tlsError(options.groups.c_str());
        return nullptr;
    }
    // A client does not verify by default. With SSL_VERIFY_PEER and no callback, a bad chain or a
    // wrong name makes SSL_connect itself fail. The roots come from the CA file alone, as the
    // system's default store is not loaded.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context.get(), options.ca.c_str(), nullptr) != 1) {
        error = tlsError(options.ca.c_str());
        return nullptr;
    }
    return context;
}

// One request on a new connection; an empty string when it was answered as expected, else why not.
// With `negotiated`, tells there what the handshake agreed on.
std::string request(const Options& options, SSL_CTX* context, const sockaddr_in& to,
                    std::string* negotiated) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::string("socket: ") + std::strerror(errno);
    // The limit holds for each blocking socket call, not for the request as a whole. On Linux the
    // send timeout also bounds connect(), so both are set before it.
    timeval timeout{ioTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Small writes go out at once; otherwise Nagle's algorithm could hold one back, and the wait
    // would count in the measured time.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::string("connect: ") + std::strerror(errno);

    // Declared after fd, so it is freed first, while the descriptor is still held. SSL_set_fd does
    // not hand the descriptor over to the SSL.
    Session ssl(SSL_new(context));
    if (!ssl) return tlsError("SSL_new");
    // The first call sends the name to the server (SNI), the second has the certificate checked
    // against it. Both must come before SSL_connect.
    SSL_set_tlsext_host_name(ssl.get(), options.name.c_str());
    SSL_set1_host(ssl.get(), options.name.c_str());
    SSL_set_fd(ssl.get(), fd.get());
    errno = 0;
    if (SSL_connect(ssl.get()) != 1) {
        // A refused certificate is reported by its own cause, which says more than the general
        // handshake error.
        long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK)
            return std::string("certificate: ") + X509_verify_cert_error_string(verified);
        return tlsError("handshake");
    }
    if (negotiated) {
        // The name can be null, and appending a null pointer to a std::string is undefined, hence
        // the "?".
        const char* group = SSL_group_to_name(ssl.get(), SSL_get_negotiated_group(ssl.get()));
        *negotiated = std::string("tls=") + SSL_get_version(ssl.get()) +
                      " cipher=" + SSL_get_cipher_name(ssl.get()) + " group=" + (group ? group : "?");
    }
    // No "Connection: close" is sent, so an HTTP/1.1 server may keep the connection open after its
    // answer.
    std::string ask = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.name + ":" +
                      std::to_string(options.port) + "\r\nUser-Agent: tls_load\r\nAccept: */*\r\n\r\n";
    // Partial writes are not enabled, so on this blocking socket SSL_write reports success only
    // once the whole request is written.
    if (SSL_write(ssl.get(), ask.data(), static_cast<int>(ask.size())) != static_cast<int>(ask.size()))
        return tlsError("write");

    std::string answer;
    std::optional<Head> head;
    std::size_t bodyStart = 0;
    char chunk[16384];
    for (;;) {
        // Tested before each read: once the body is complete, another read would wait on a server
        // that keeps the connection open. With bodyStart 64 and a length of 8, the loop ends at 72
        // bytes.
        if (head && head->length && answer.size() >= bodyStart + *head->length) break;
        errno = 0;
        int n = SSL_read(ssl.get(), chunk, sizeof chunk);
        if (n <= 0) {
            // An orderly close is no error here, since it ends a body without a Content-Length.
            // The checks after the loop decide whether enough had come.
            if (SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN) break;
            return tlsError("read");
        }
        answer.append(chunk, static_cast<std::size_t>(n));
        if (answer.size() > maxAnswerBytes)
            return "answer of more than " + std::to_string(maxAnswerBytes) + " bytes";
        if (!head) {
            // Searches the whole answer, not just the new chunk, because the blank line may be
            // split between two reads.
            auto end = answer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head = parseHead(std::string_view(answer).substr(0, end));
            if (!head) return "unreadable answer head: " + answer.substr(0, std::min<std::size_t>(end, 80));
            bodyStart = end + 4;
        }
    }
    if (!head) return "closed before the answer's head";
    if (head->status != 200) return "status " + std::to_string(head->status);
    auto body = std::string_view(answer).substr(bodyStart);
    if (head->length && body.size() != *head->length) return "closed within the body";
    if (options.expect && body != *options.expect)
        return "unexpected body: " + std::string(body.substr(0, 80));
    return {};
}

// Keeps the fraction: 1500 microseconds give 1.5.
double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value at fraction q of the sorted times (nearest rank).
double quantile(const std::vector<Clock::duration>& sorted, double q) {
    if (sorted.empty()) return 0;
    // For 10 times and q = 0.9 the rank is 9, which is index 8; for 5 times and q = 0.5, 2.5
    // rounds up to rank 3, index 2. The clamp keeps the rank within the vector.
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return milliseconds(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]);
}

// Returns the exit code: 0 when no request failed, 1 when one did or the context could not be
// made, 2 for a bad address.
int run(const Options& options) {
    std::string error;
    Context context = makeContext(options, error);
    if (!context) {
        std::fprintf(stderr, "tls_load: %s\n", error.c_str());
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    // inet_pton takes only a numeric address; a host name is not resolved.
    if (::inet_pton(AF_INET, options.address.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "tls_load: not an IPv4 address: %s\n", options.address.c_str());
        return 2;
    }

    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<Clock::duration> times;
    times.reserve(static_cast<std::size_t>(options.requests));
    int failed = 0;
    std::string firstFailure, negotiated;
    auto client = [&] {
        std::vector<Clock::duration> mine;
        int myFailures = 0;
        std::string myFirst, myNegotiated;
        // The shared counter deals out the requests, so a fast client takes more of them. Each
        // client overshoots once before it stops: 1000 requests and 8 clients leave the counter at
        // 1008.
        while (next.fetch_add(1) < options.requests) {
            auto t0 = Clock::now();
            // Asks for the handshake's result until this client has its first answered request,
            // then spares the others the work.
            auto why = request(options, context.get(), to, mine.empty() ? &myNegotiated : nullptr);
            auto t1 = Clock::now();
            if (why.empty()) {
                mine.push_back(t1 - t0);
            } else {
                if (myFailures++ == 0) myFirst = why;
            }
        }
        // Results are gathered per client and merged once at its end, so that clients do not wait
        // for the lock between requests. The failure kept is that of the first client to merge
        // one, not necessarily the earliest in time.
        std::lock_guard lock(mutex);
        times.insert(times.end(), mine.begin(), mine.end());
        failed += myFailures;
        if (firstFailure.empty()) firstFailure = myFirst;
        if (negotiated.empty()) negotiated = myNegotiated;
    };

    auto start = Clock::now();
    {
        // The jthreads join when this block ends. Only then is the wall time taken, and the
        // results can be read without the lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < options.clients; ++i)
            threads.emplace_back(client);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // quantile() and times.back() as the largest time both need the sorted order.
    std::sort(times.begin(), times.end());
    std::printf("answered=%zu failed=%d seconds=%.3f rate=%.1f median_ms=%.3f p90_ms=%.3f max_ms=%.3f %s\n",
                times.size(), failed, seconds, static_cast<double>(times.size()) / seconds,
                quantile(times, 0.5), quantile(times, 0.9), times.empty() ? 0.0 : milliseconds(times.back()),
                negotiated.c_str());
    // Goes to stderr, so that stdout holds just the line of results.
    if (failed > 0)
        std::fprintf(stderr, "tls_load: %d failed; the first: %s\n", failed, firstFailure.c_str());
    return failed > 0 ? 1 : 0;
}

} // namespace
} // namespace mscan

int main(int argc, char** argv) {
    auto options = mscan::parse(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "usage: %s --port N --ca CA.pem [--address 127.0.0.1] [--name localhost] [--path /status]\n"
            "          [--tls 1.2|1.3] [--groups X25519:P-256] [--clients 8] [--requests 1000] [--expect "
            "BODY]\n",
            argv[0]);
        return 2;
    }
    return mscan::run(*options);
}
