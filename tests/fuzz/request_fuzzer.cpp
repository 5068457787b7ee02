// Feeds arbitrary bytes through the whole answer to a request: the head reader, the decision on
// who may ask (peers on and off this machine, of this user and of another, restricted and open
// origin lists) and the service's answer on a connection, routes included, checked for a response
// that parses. The first byte sets the size of the pieces the bytes arrive in, the second the peer
// and the origins allowed.
#include "base/concurrent_pool.h"
#include "base/serial_queue.h"
#include "core/log.h"
#include "server/answer.h"
#include "server/request_head.h"
#include "server/server.h"
#include "tests/server/memory_connection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

struct Service {
    // A log folder that can never be created keeps every log line a no-op.
    mscan::Log log{"/proc/mscan-fuzz/log"};
    mscan::ConcurrentPool pool;
    mscan::SerialQueue queue{"server"};
    std::shared_ptr<mscan::Server> server = [this] {
        mscan::ServerTimings timings;
        timings.closeAfterSend = std::chrono::milliseconds(1);
        return std::make_shared<mscan::Server>(mscan::TlsIdentity{}, log,
                                               std::make_shared<mscan::NoScanner>(), pool, nullptr, timings);
    }();
};

Service& service() {
    static Service instance;
    return instance;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

mscan::Peer peerFor(std::uint8_t choice) {
    static const char* hosts[] = {"127.0.0.1", "::1",      "::ffff:127.0.0.1",
                                  "127.0.0.2", "10.0.0.1", "localhost"};
    mscan::Peer peer;
    peer.endpoint = {mscan::Endpoint::Kind::hostPort, hosts[choice % 6], 40000, {}};
    if (choice & 0x40) peer.endpoint = {mscan::Endpoint::Kind::other, {}, 0, "unix:/run/x"};
    switch ((choice >> 3) % 3) {
    case 0:
        peer.owner = ::getuid();
        break;
    case 1:
        peer.owner = ::getuid() + 1;
        break;
    default:
        break;
    }
    return peer;
}

// The decision alone, under a policy of the input's choice.
void decide(const std::string& head, std::uint8_t choice) {
    auto peer = peerFor(choice);
    mscan::AnswerPolicy policy;
    policy.user = ::getuid();
    if (choice & 0x80) policy.allowedOrigins = "https://app.example,http://localhost:3000";
    auto answer = mscan::answerTo(head, peer, policy);
    bool mayAsk = mscan::onThisMachine(peer.endpoint) && peer.owner == policy.user;
    if (answer.kind == mscan::Answer::Kind::route || answer.kind == mscan::Answer::Kind::ask) {
        check(mayAsk && !answer.method.empty());
        (void)mscan::askedBy(answer.target);
        return;
    }
    check(answer.status == 200 || answer.status == 400 || answer.status == 403);
    if (answer.status == 403) check(answer.logLine && answer.logLine->rfind("Отказана заявка от ", 0) == 0);
    if (answer.status == 200) check(mayAsk);
}

// The service's own answer on a connection: one response whose length is what it says.
void answerOn(const std::string& head, std::uint8_t choice) {
    auto& s = service();
    auto peer = peerFor(choice);
    auto connection = std::make_shared<mscan::testing::MemoryConnection>(s.queue, peer.endpoint, peer.owner);
    s.server->handle(connection, head);
    check(connection->waitForSent(std::chrono::seconds(5)));
    auto bytes = connection->sent();
    check(bytes.rfind("HTTP/1.1 ", 0) == 0);
    auto end = bytes.find("\r\n\r\n");
    check(end != std::string::npos);
    auto length = bytes.find("Content-Length: ");
    check(length != std::string::npos && length < end);
    auto declared = std::stoul(bytes.substr(length + 16));
    auto body = bytes.size() - end - 4;
    check(body == declared || body == 0);
    connection->cancel();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t piece = data[0] == 0 ? 1 : data[0];
    std::uint8_t choice = data[1];
    std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    std::string buffer;
    mscan::RequestHead::Step step;
    for (std::size_t at = 0; at <= bytes.size(); at += piece) {
        bool last = at + piece >= bytes.size();
        step = mscan::RequestHead::accumulate(buffer, bytes.substr(at, piece), last,
                                              mscan::Server::maxHeadBytes);
        if (step.progress != mscan::RequestHead::Progress::more) break;
    }
    if (step.progress != mscan::RequestHead::Progress::complete) return 0;

    decide(step.text, choice);
    answerOn(step.text, choice);
    return 0;
}
