#pragma once
// The local HTTPS service: the TLS listeners on a loopback port, the HTTP exchange on every
// connection (one request, one response, then close) and the routes of the scan API.
// Create it with std::make_shared: pending reads hold it weakly.

#include "server/answer.h"
#include "server/connection.h"
#include "server/exchange.h"
#include "server/scan_backend.h"
#include "server/tls_identity.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mscan {

class ConcurrentPool;
class Log;
class Preferences;
class Listener;
class OriginQuestions;
class OriginStore;
class ScanOwner;
class ServiceQueue;
class StalledPeers;

// The cores this process may run on (its affinity, as taskset sets it), at least 1.
unsigned usableCores();

struct ServerTimings {
    // After the response is handed over, the connection is closed at the latest after this long.
    std::chrono::milliseconds closeAfterSend{5000};
    // After a page's last byte and this side's end, how long its caller has to end the connection
    // (its close_notify or a bare close). Its end takes the page; a reset or a failed read first
    // puts the page back at the head of the queue. A caller still silent then holds every byte
    // of the page: it is closed, and counts as having taken it.
    std::chrono::milliseconds callerEnd{5000};
    // What a peer owes: its TLS handshake within this long of the accept, and then its whole request
    // head within this long; otherwise the connection is closed without an answer. A request being
    // answered (a "/next" waiting for its page) is not touched.
    std::chrono::milliseconds handshake{10000};
    std::chrono::milliseconds head{30000};
    // A peer that takes none of its answer for this long (a reader that stopped with a page half
    // sent) is closed, and a page it held goes to the next caller.
    std::chrono::milliseconds sendStall{30000};
    // How long one attempt to listen waits for the listener to become ready or fail.
    std::chrono::milliseconds listenReady{3000};
    // How long a probe waits for a connection, per probe host.
    std::chrono::milliseconds probe{500};
    // Attempts, and the pause before each, while a port is held by closed connections.
    int heldAttempts = 40;
    std::chrono::milliseconds heldPause{1000};
    // Connections that still owe their handshake or head, per user whose processes hold them;
    // one more closes that user's oldest.
    std::size_t stalledPerPeer = 64;
    // The threads the connections are spread over, each running its share one at a time, beside
    // the one that accepts them: the TLS handshakes of new connections are what costs, and so they
    // use more than one core; no more threads than cores, as more would only take turns.
    unsigned threads = std::clamp(usableCores(), 1u, 4u);
};

class Server : public std::enable_shared_from_this<Server> {
public:
    // The candidate ports, tried in this order.
    static constexpr std::uint16_t ports[] = {10111, 10222, 10333, 10112, 10223, 10334, 10113, 10224, 10335};

    // Limits of the exchange.
    static constexpr std::size_t headReceiveMinimum = 1;
    static constexpr std::size_t headReceiveMaximum = 65536;
    static constexpr std::size_t maxHeadBytes = 32768; // one byte more without a complete head: dropped
    static constexpr std::size_t drainReceiveMaximum = 1024;

    // `preferences` may be null; the test build reads "allowedOrigins" from it.
    Server(TlsIdentity identity, Log& log, std::shared_ptr<ScanBackend> backend, ConcurrentPool& pool,
           const Preferences* preferences = nullptr, ServerTimings timings = {});
    ~Server();
    Server(const Server&) = delete;
    // Pages of origins not yet answered are asked about through `questions`, and the answers kept
    // in `store`. Without them (before this is called) such pages are refused. Before start().
    void askAboutOrigins(std::shared_ptr<OriginStore> store, std::shared_ptr<OriginQuestions> questions);
    Server& operator=(const Server&) = delete;

    // --- listeners ---
    // Serves on the first port of `candidates` that works; blocks while probing and waiting.
    bool start(std::vector<std::uint16_t> candidates = {std::begin(ports), std::end(ports)});
    // Closes the listeners; connections already accepted finish on their own.
    void stop();
    // Closes every connection still open and returns once they are closed: at the program's end,
    // so that no answer (a page to a "/next" still waiting) goes out after its last line. Not
    // from a connection's queue.
    void closeConnections();
    // The port served on; 0 until the first successful start, kept after stop.
    std::uint16_t port() const;
    // Whether something already accepts TCP connections on `port` of this machine.
    static bool taken(std::uint16_t port, std::chrono::milliseconds perHost = std::chrono::milliseconds(500));

    // --- exchange ---
    // Begins the connection's exchange: waits for the request head, within the head's deadline.
    void read(std::shared_ptr<Connection> connection);
    // Answers one request head on a connection whose head has been read; always ends in exactly
    // one response, or the close. On the caller's thread when the answer waits on nothing, else
    // on the pool.
    void handle(std::shared_ptr<Connection> connection, const std::string& text);

    // --- routes ---
    // Status and body for a request from this machine; `method` is upper-cased already.
    std::pair<int, std::string> route(const std::string& method, const std::string& target);
    static QueryParams query(std::string_view text);
    static bool isLoopback(const Endpoint& endpoint);

    static std::string_view reasonPhrase(int status);
    // The response head, byte for byte.
    static std::string responseHead(int status, std::size_t contentLength, const CorsHeaders& cors = {});

private:
    // The exchange hands its head to answer() and takes its connection off the stalled peers.
    friend class Exchange;
    // One "/next", from its wait for a page to its caller's end (page_call.cpp).
    class PageCall;

    Exchange::Timings exchangeTimings() const;
    // Answers the head of `exchange` (routes.cpp).
    void answer(const std::shared_ptr<Exchange>& exchange, const std::string& text);
    // Writes one complete response (without the body bytes for HEAD) and arranges the close.
    void send(const std::shared_ptr<Exchange>& exchange, bool head, int status, std::string_view body,
              const CorsHeaders& cors = {});
    // Answers a "/next" with the back-end's next page once there is one, without holding a thread
    // meanwhile. A caller that leaves first takes nothing, and a page goes back to the back-end
    // unless its caller has taken it: ended the connection after the last byte (page_call.cpp).
    // A page of a scan another origin asked for goes back for its own caller, which this one is
    // not: it hears refusedPages() instead.
    void awaitPage(const std::shared_ptr<Exchange>& exchange, const Answer& request);
    std::pair<int, std::string> route(const std::string& method, const Asked& asked);
    void dispatch(const std::shared_ptr<Exchange>& exchange, Answer answer);
    // Whom this build serves.
    AnswerPolicy policy() const;
    // A request the routes take, its origin allowed.
    void serve(const std::shared_ptr<Exchange>& exchange, const Answer& request);
    // A request of an origin nobody has answered yet: served once the user allows it (origin_wait.cpp).
    void serveOnceAllowed(const std::shared_ptr<Exchange>& exchange, Answer request);
    void reply(const std::shared_ptr<Exchange>& exchange, const Answer& answer);

    TlsIdentity identity_;
    Log& log_;
    std::shared_ptr<ScanBackend> backend_;
    ConcurrentPool& pool_;
    const Preferences* preferences_;
    ServerTimings timings_;
    std::shared_ptr<OriginStore> origins_;
    std::shared_ptr<OriginQuestions> questions_;
    // Shared with the "/next" calls, which may outlive the service.
    const std::shared_ptr<ScanOwner> scanOwner_;

    std::unique_ptr<StalledPeers> stalled_;
    // Listener state (service.cpp). The listener accepts on `queue_`; connections live on the
    // connection queues in turn.
    mutable std::mutex listenerMutex_;
    std::unique_ptr<ServiceQueue> queue_;
    std::vector<std::unique_ptr<ServiceQueue>> connectionQueues_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::uint16_t port_ = 0;
};

} // namespace mscan
