// The HTTP exchange over real sockets: a plain TCP listener of the service's own kind on a free
// loopback port, with clients that write and read bytes by hand.
#include "base/concurrent_pool.h"
#include "core/build_info.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/service_queue.h"
#include "tests/server/listeners/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

namespace mscan::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A back-end whose device list is not ASCII.
class CyrillicBackend final : public ScanBackend {
public:
    std::string deviceList() override { return R"([{"name":"Скенер №1"}])"; }
    std::string scan(const QueryParams&) override { return "ok"; }
    std::string next() override { return "0"; }
    bool busy() const override { return false; }
};

std::string headerOf(const std::string& response, const std::string& name) {
    auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return response.substr(at, response.find("\r\n", at) - at);
}

std::string bodyOf(const std::string& response) {
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class TcpExchange : public ::testing::Test {
protected:
    void SetUp() override { open(std::chrono::milliseconds(5000)); }

    void open(std::chrono::milliseconds closeAfterSend, ListenerTimings listenerTimings = {}) {
        ServerTimings timings;
        timings.closeAfterSend = closeAfterSend;
        listener_.reset();
        server_ = std::make_shared<Server>(TlsIdentity{}, log_, std::make_shared<CyrillicBackend>(), pool_,
                                           nullptr, timings);
        std::weak_ptr<Server> weak = server_;
        // Port 0: the system's choice for 127.0.0.1, which ::1 may hold by chance; then another.
        Listener::Opened opened;
        for (int attempt = 0; attempt < 5 && !opened.listener; ++attempt) {
            opened = Listener::open(queue_, 0, nullptr, log_,
                                    {{},
                                     [weak](std::shared_ptr<Connection> connection) {
                                         if (auto server = weak.lock()) server->read(std::move(connection));
                                     }},
                                    listenerTimings);
        }
        ASSERT_TRUE(opened.listener) << opened.error.value_or("in use");
        listener_ = std::move(opened.listener);
    }

    UniqueFd connect(const std::string& host = "127.0.0.1") {
        auto fd = connectTo(host, listener_->port());
        EXPECT_TRUE(fd);
        return fd;
    }

    // One request, the whole answer up to the close.
    std::string ask(const std::string& head) {
        auto fd = connect();
        sendAll(fd.get(), head);
        auto answer = receiveAll(fd.get());
        EXPECT_TRUE(answer.closed);
        return answer.bytes;
    }

    TempDir dir_{"tcp-exchange"};
    Log log_{dir_.path() / "log"};
    ConcurrentPool pool_;
    ServiceQueue queue_;
    std::shared_ptr<Server> server_;
    std::unique_ptr<Listener> listener_;
};

TEST_F(TcpExchange, HeadArrivingOneByteAtATimeIsAnswered) {
    auto fd = connect("::1");
    for (char c : std::string("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
        ASSERT_TRUE(sendAll(fd.get(), std::string(1, c)));
    }
    auto answer = receiveAll(fd.get());
    EXPECT_THAT(answer.bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(bodyOf(answer.bytes), BuildInfo::buildDate);
}

TEST_F(TcpExchange, HeadWithoutEmptyLineIsDroppedPastTheLimit) {
    auto fd = connect();
    sendAll(fd.get(), "GET /status HTTP/1.1\r\nX-Long: " + std::string(40000, 'a'));
    auto answer = receiveAll(fd.get());
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes, "");
}

TEST_F(TcpExchange, HeadRequestGetsTheGetsLengthAndNoBody) {
    auto get = ask("GET /devicelist HTTP/1.1\r\n\r\n");
    auto head = ask("HEAD /devicelist HTTP/1.1\r\n\r\n");
    EXPECT_EQ(headerOf(head, "Content-Length"), headerOf(get, "Content-Length"));
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_EQ(bodyOf(get), R"([{"name":"Скенер №1"}])");
    // Bytes, not characters.
    EXPECT_EQ(headerOf(get, "Content-Length"),
              std::to_string(std::string(R"([{"name":"Скенер №1"}])").size()));
    EXPECT_EQ(headerOf(get, "Content-Length"), "30");
}

// The answer ends with our FIN at once; the connection itself is closed by the delay, or at once
// by anything the client sends after its request.
TEST_F(TcpExchange, SilentClientIsClosedAfterTheDelay) {
    open(std::chrono::milliseconds(600));
    auto fd = connect();
    auto client = localPort(fd.get());
    auto sent = std::chrono::steady_clock::now();
    sendAll(fd.get(), "GET /status HTTP/1.1\r\n\r\n");
    auto answer = receiveAll(fd.get());
    EXPECT_TRUE(answer.closed) << "our side of the stream ended after the answer";
    EXPECT_EQ(bodyOf(answer.bytes), BuildInfo::buildDate);
    EXPECT_FALSE(serviceSideClosed(listener_->port(), client));
    EXPECT_TRUE(
        eventually([&] { return serviceSideClosed(listener_->port(), client); }, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(600));
}

TEST_F(TcpExchange, ClientThatSpeaksAfterTheAnswerIsClosedAtOnce) {
    auto fd = connect(); // the delay stays at 5 s
    auto client = localPort(fd.get());
    sendAll(fd.get(), "GET /status HTTP/1.1\r\n\r\n");
    auto answer = receiveAll(fd.get());
    EXPECT_EQ(bodyOf(answer.bytes), BuildInfo::buildDate);
    sendAll(fd.get(), "x");
    EXPECT_TRUE(
        eventually([&] { return serviceSideClosed(listener_->port(), client); }, std::chrono::seconds(3)));
}

// The listener takes any peer of the loopback interface; the routes refuse all but 127.0.0.1 and
// ::1, naming the peer as the connection reports it.
TEST_F(TcpExchange, PeerFrom127002IsAcceptedButRefused) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto peer = "127.0.0.2:" + std::to_string(localPort(fd.get()));

    sendAll(fd.get(), "GET /status HTTP/1.1\r\n\r\n");
    auto answer = receiveAll(fd.get());
    EXPECT_THAT(answer.bytes, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(bodyOf(answer.bytes), "Unauthorized " + peer);
    EXPECT_THAT(logMessages(log_), ::testing::Contains("Отказана заявка от " + peer));
}

TEST_F(TcpExchange, HundredsOfUnfinishedHeadsDoNotHoldOthersUp) {
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 300; ++i) {
        waiting.push_back(connect(i % 2 ? "::1" : "127.0.0.1"));
        sendAll(waiting.back().get(), "GET /status HTTP/1.1\r\nHost: loc");
    }
    EXPECT_EQ(bodyOf(ask("GET /status HTTP/1.1\r\n\r\n")), BuildInfo::buildDate);
}

// --- running out of file descriptors ---

constexpr const char* fdMarker = "MSCAN_FEW_DESCRIPTORS";

// The log's lines that contain `part`, read through a descriptor opened before the table filled up.
std::vector<std::string> linesContaining(int logFd, const std::string& part) {
    std::string content;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(logFd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    std::vector<std::string> found;
    for (const auto& line : text::split(content, "\n", true)) {
        auto at = line.find(" ms: ");
        if (line.find(part) != std::string::npos) found.push_back(line.substr(at + 5));
    }
    return found;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(TcpExchange, RunningOutOfDescriptorsNeitherKillsNorSpins) {
    if (!inChild(fdMarker)) {
        std::string whyNot;
        if (!runInChild(fdMarker, false, &whyNot)) {
            GTEST_SKIP() << whyNot;
        }
        return;
    }
    UniqueFd logFd(::open(log_.file().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(logFd);
    // In a child of our own: a small descriptor table, filled up but for one slot.
    rlimit limit{256, 256};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) break;
        filler.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EMFILE);
    filler.pop_back();

    // The client takes the last slot; the service cannot accept it.
    auto client = connect();
    ASSERT_TRUE(client);
    sendAll(client.get(), "GET /status HTTP/1.1\r\n\r\n");
    const std::string condition = "няма свободни файлови дескриптори";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (linesContaining(logFd.get(), condition).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the log has no event to wait on
    }
    ASSERT_EQ(linesContaining(logFd.get(), condition).size(), 1u);
    EXPECT_EQ(
        linesContaining(logFd.get(), condition).front(),
        "Порт " + std::to_string(listener_->port()) +
            " на loopback: няма свободни файлови дескриптори - нови връзки ще се приемат, щом се освободят.");

    // Not spinning: half a second of the condition costs next to no processor time.
    auto before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpuSeconds() - before, 0.2);

    // Descriptors free again: the waiting client is served, and so is a new one.
    filler.clear();
    auto answer = receiveAll(client.get());
    EXPECT_EQ(bodyOf(answer.bytes), BuildInfo::buildDate);
    EXPECT_EQ(bodyOf(ask("GET /status HTTP/1.1\r\n\r\n")), BuildInfo::buildDate);
    EXPECT_EQ(linesContaining(logFd.get(), condition).size(), 1u) << "one line per episode";
}

} // namespace
} // namespace mscan::testing
