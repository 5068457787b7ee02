// "/next" callers over real TLS, with the scan back-end's page queue behind the service. A page
// counts as given only once its caller has taken it: callers that leave in the middle of their
// answer (a tab closed, a fetch aborted) take nothing, even when the whole answer already sat in
// their socket, while callers that read their answer to the end (curl, Chromium) take each page
// once, and at once.
#include "base/base64.h"
#include "base/concurrent_pool.h"
#include "scanner/page_queue.h"
#include "server/origin_store.h"
#include "server/server.h"
#include "tests/app/page_server.h"
#include "tests/fakes/headless_chromium.h"
#include "tests/server/listeners/support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <openssl/ssl.h>
#include <random>
#include <sys/ioctl.h>
#include <thread>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

// The back-end's own page queue; the test appends the pages and ends the scan.
class QueuedPages final : public ScanBackend {
public:
    explicit QueuedPages(Log& log) : queue(log) {}
    std::string deviceList() override { return "[]"; }
    std::string scan(const QueryParams&) override { return "ok"; }
    std::string next() override { return queue.next(); }
    bool busy() const override { return queue.active(); }
    std::shared_ptr<NextWait> awaitNext(NextReady ready) override {
        return queue.awaitNext(std::move(ready));
    }

    PageQueue queue;
};

// A page that names itself in its first bytes ("page 7 "), the rest noise.
std::vector<std::uint8_t> numberedPage(int number, std::size_t size) {
    std::string name = "page " + std::to_string(number) + " ";
    std::vector<std::uint8_t> page(std::max(size, name.size()));
    std::mt19937 random(static_cast<unsigned>(number));
    for (auto& byte : page)
        byte = static_cast<std::uint8_t>(random());
    std::copy(name.begin(), name.end(), page.begin());
    return page;
}

// Which page a "/next" body is ("page 7"), or the body itself when it is none.
std::string pageNamed(const std::string& body) {
    if (body.size() < 2 || body.front() != '"') return body;
    auto bytes = base64::decode(std::string_view(body).substr(1, body.size() - 2));
    if (!bytes) return "not Base64";
    std::string text(bytes->begin(),
                     bytes->begin() + static_cast<long>(std::min<std::size_t>(bytes->size(), 16)));
    return text.substr(0, text.find(' ', 5));
}

// A "/next" caller that speaks TLS by hand over a blocking socket, and reads as much of its
// answer as it likes.
class TlsCaller {
public:
    explicit TlsCaller(std::uint16_t port)
        : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
        fd_ = connectTo("127.0.0.1", port);
        if (!fd_) return;
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), fd_.get());
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        const std::string request = "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n";
        asked_ = SSL_connect(ssl_.get()) == 1 &&
                 SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) > 0;
    }

    bool asked() const { return asked_; }

    // Reads `count` bytes of the answer, fewer when it ends first.
    std::string read(std::size_t count) {
        char buffer[16384];
        while (read_.size() < count) {
            int n =
                SSL_read(ssl_.get(), buffer, static_cast<int>(std::min(sizeof buffer, count - read_.size())));
            if (n <= 0) break;
            read_.append(buffer, static_cast<std::size_t>(n));
        }
        return read_;
    }

    // Waits until all of the answer that this caller has not read lies in its socket: the
    // service has written the last byte. The head must be among the bytes read.
    bool restArrived(std::chrono::milliseconds limit) {
        auto end = read_.find("\r\n\r\n");
        auto length = read_.find("Content-Length: ");
        if (end == std::string::npos || length == std::string::npos) return false;
        std::size_t total = end + 4 + std::stoul(read_.substr(length + 16));
        // What OpenSSL holds of the record it is in has left the socket already.
        int rest = static_cast<int>(total - read_.size() - static_cast<std::size_t>(SSL_pending(ssl_.get())));
        // The socket wakes a poll only once that much has come. Setting the mark also sizes the
        // socket's buffer, and clamps its window, to the mark: first one with room for the TLS
        // records' own bytes and for what the kernel counts beside the bytes, then the mark
        // itself, which leaves the buffer as it is.
        int room = 2 * rest;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, &room, sizeof room);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, &rest, sizeof rest);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int queued = 0;
            ::ioctl(fd_.get(), FIONREAD, &queued);
            if (queued >= rest) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        }
    }

    // Leaves as a closed tab does: no close_notify, and the kernel resets a connection that has
    // bytes unread.
    void close() {
        ssl_.reset();
        fd_.reset();
    }
    // Leaves with a reset, whatever it has read.
    void reset() {
        linger now{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close();
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    UniqueFd fd_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
    std::string read_;
    bool asked_ = false;
};

class PageCallers : public ::testing::Test {
protected:
    void serve(std::chrono::milliseconds callerEnd) {
        ServerTimings timings;
        timings.callerEnd = callerEnd;
        server_ = std::make_shared<Server>(testIdentity().identity, log_, backend_, pool_, nullptr, timings);
        // The pages' origins the user allowed; nobody is asked about any other.
        server_->askAboutOrigins(origins_, nullptr);
        port_ = freePort();
        ASSERT_TRUE(server_->start({port_}));
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : logMessages(log_))
                std::cerr << "log: " << line << "\n";
        }
        if (server_) {
            server_->stop();
            server_->closeConnections();
        }
    }

    std::string curl(const std::string& path = "/next") {
        auto r = process::run("/usr/bin/curl", {"--silent", "--show-error", "--max-time", "30", "--cacert",
                                                testIdentity().caFile.string(),
                                                "https://localhost:" + std::to_string(port_) + path});
        EXPECT_EQ(r.exitStatus, 0) << r.output.substr(0, 200);
        return r.output;
    }
    bool waitingCallers(std::size_t count) {
        return eventually([&] { return backend_->queue.waiting() == count; }, 10s);
    }
    // How many times each page was logged as given.
    std::map<int, int> given() const {
        std::map<int, int> counts;
        const std::string said = " е дадена на браузъра";
        for (const auto& line : logMessages(log_)) {
            auto at = line.find(said);
            if (line.rfind("Страница ", 0) == 0 && at != std::string::npos)
                ++counts[std::stoi(line.substr(std::string("Страница ").size()))];
        }
        return counts;
    }
    static std::map<int, int> eachOnce(int pages) {
        std::map<int, int> counts;
        for (int n = 1; n <= pages; ++n)
            counts[n] = 1;
        return counts;
    }
    static std::map<std::string, int> named(const std::vector<std::string>& names) {
        std::map<std::string, int> counts;
        for (const auto& name : names)
            ++counts[name];
        return counts;
    }
    static std::map<std::string, int> eachPageOnce(int pages) {
        std::map<std::string, int> counts;
        for (int n = 1; n <= pages; ++n)
            counts["page " + std::to_string(n)] = 1;
        return counts;
    }

    TempDir dir_{"page-callers"};
    Log log_{dir_.path() / "log"};
    std::shared_ptr<OriginStore> origins_ = std::make_shared<OriginStore>(log_, dir_.path() / "origins.txt");
    ConcurrentPool pool_;
    std::shared_ptr<QueuedPages> backend_ = std::make_shared<QueuedPages>(log_);
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

// Answers of 0.5 to 2.4 MB fit into loopback's buffers long before a caller has read them: the
// service had written the last byte of a page whose caller then left, and counted it as given.
// Each caller that leaves here does so only once all of its answer lies in its socket.
TEST_F(PageCallers, CallersThatLeaveMidAnswerTakeNothingAndTheOneThatStaysGetsEveryPage) {
    serve(60s);
    constexpr int pages = 10;
    auto scan = backend_->queue.begin();
    std::vector<std::jthread> leaving;
    auto leave = [this](std::size_t read, bool reset) {
        TlsCaller caller(port_);
        ASSERT_TRUE(caller.asked());
        auto got = caller.read(read);
        ASSERT_EQ(got.size(), read);
        ASSERT_TRUE(caller.restArrived(20s));
        reset ? caller.reset() : caller.close();
    };
    // Three that read the first 400 bytes and close, as a tab closed mid-transfer; one that resets
    // after 300 KB.
    for (std::size_t i = 1; i <= 3; ++i) {
        leaving.emplace_back([&] { leave(400, false); });
        ASSERT_TRUE(waitingCallers(i));
    }
    leaving.emplace_back([&] { leave(300 * 1024, true); });
    ASSERT_TRUE(waitingCallers(4));
    // One that leaves before its page is ready.
    {
        TlsCaller early(port_);
        ASSERT_TRUE(early.asked());
        ASSERT_TRUE(waitingCallers(5));
    }
    ASSERT_TRUE(waitingCallers(4));

    for (int n = 1; n <= pages; ++n)
        ASSERT_TRUE(backend_->queue.append(scan, numberedPage(n, 1'500'000 + 100'000 * (n % 4))));
    ASSERT_EQ(backend_->queue.end(scan), std::size_t(pages));
    leaving.clear();

    std::vector<std::string> stayed;
    for (std::string body; (body = curl()) != "0" && stayed.size() <= pages;)
        stayed.push_back(pageNamed(body));
    EXPECT_EQ(named(stayed), eachPageOnce(pages));
    EXPECT_EQ(given(), eachOnce(pages));
}

// Callers that read their whole answer and close: fifty curl processes at once, each page once.
TEST_F(PageCallers, FiftyCurlsAtOnceTakeFiftyPagesEachOnce) {
    serve(60s);
    constexpr int pages = 50;
    auto scan = backend_->queue.begin();
    for (int n = 1; n <= pages; ++n)
        ASSERT_TRUE(
            backend_->queue.append(scan, numberedPage(n, 1000 + 20'000 * static_cast<std::size_t>(n))));
    ASSERT_EQ(backend_->queue.end(scan), std::size_t(pages));
    std::vector<std::string> bodies(pages);
    {
        std::vector<std::jthread> callers;
        for (auto& body : bodies)
            callers.emplace_back([&] { body = pageNamed(curl()); });
    }
    EXPECT_EQ(named(bodies), eachPageOnce(pages));
    // Every loan has ended: counted at each caller's end, not at the limit.
    EXPECT_EQ(curl(), "0");
    EXPECT_EQ(given(), eachOnce(pages));
}

// Chromium sends no close_notify: it reads the answer, and with it the service's close_notify, and
// closes. Had the close_notify come a moment after the last byte, a caller that had closed at once
// would have left it unread, and its kernel would have reset the connection as if it had left in
// the middle: one small answer in twenty, which would then have gone out twice.
TEST_F(PageCallers, ChromiumTakesEachPageOnceAndAtOnce) {
    if (access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium;
    serve(60s);
    // Chromium on Linux trusts what the NSS database in its HOME trusts.
    auto home = dir_.path() / "home";
    auto database = "sql:" + (home / ".pki" / "nssdb").string();
    std::filesystem::create_directories(home / ".pki" / "nssdb");
    ASSERT_EQ(process::run("/usr/bin/certutil", {"-N", "--empty-password", "-d", database}).exitStatus, 0);
    auto added = process::run("/usr/bin/certutil", {"-A", "-d", database, "-n", "test CA", "-t", "C,,", "-i",
                                                    testIdentity().caFile.string()});
    ASSERT_EQ(added.exitStatus, 0) << added.output;

    // Small answers, which Chromium reads at one go.
    constexpr int pages = 100;
    auto scan = backend_->queue.begin();
    for (int n = 1; n <= pages; ++n)
        ASSERT_TRUE(
            backend_->queue.append(scan, numberedPage(n, static_cast<std::size_t>(50 + n * 7919 % 24000))));
    ASSERT_EQ(backend_->queue.end(scan), std::size_t(pages));
    // Ten "/next" at a time until they answer "0", which comes only once no page is lent.
    PageServer page(R"(<html><body><div id="result">waiting</div><script>
const agent = 'https://localhost:)" +
                    std::to_string(port_) + R"(';
const lines = [];
const one = async () => {
  const answer = await (await fetch(agent + '/next')).text();
  if (answer === '0') return false;
  const bytes = atob(JSON.parse(answer));
  lines.push(bytes.slice(0, bytes.indexOf(' ', 5)));
  return true;
};
(async () => {
  try {
    while ((await Promise.all(Array.from({length: 10}, one))).includes(true)) {}
    lines.push('0');
  } catch (e) {
    lines.push('failed ' + e);
  }
  document.getElementById('result').textContent = lines.join(',');
})();
</script></body></html>)");
    ASSERT_TRUE(origins_->keep(page.url().substr(0, page.url().size() - 1), true));
    auto arguments = headlessChromiumArguments(dir_.path() / "chromium");
    arguments.insert(arguments.end(), {"--virtual-time-budget=30000", "--dump-dom", page.url()});
    process::Options options;
    options.environment["HOME"] = home.string();
    options.timeout = 60s;
    options.discardErrors = true;
    auto run = process::run(chromium, arguments, options);
    auto at = run.output.find("id=\"result\">");
    ASSERT_NE(at, std::string::npos) << run.output.substr(0, 300);
    at += 12;
    auto lines = text::split(run.output.substr(at, run.output.find('<', at) - at), ",");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "0");
    lines.pop_back();
    EXPECT_EQ(named(lines), eachPageOnce(pages));
    EXPECT_EQ(given(), eachOnce(pages));
}

// A caller that reads its whole answer and keeps the connection open holds every byte of its page:
// it counts as given when the limit closes the connection, and the page never goes out again.
TEST_F(PageCallers, ACallerThatStaysSilentTakesItsPageWhenTheLimitCloses) {
    constexpr auto limit = 700ms;
    serve(limit);
    auto scan = backend_->queue.begin();
    ASSERT_TRUE(backend_->queue.append(scan, numberedPage(1, 200'000)));
    ASSERT_EQ(backend_->queue.end(scan), 1u);
    const auto asked = std::chrono::steady_clock::now();
    TlsCaller silent(port_);
    ASSERT_TRUE(silent.asked());
    auto answer = silent.read(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(pageNamed(answer.substr(answer.find("\r\n\r\n") + 4)), "page 1");
    ASSERT_TRUE(eventually([&] { return given() == eachOnce(1); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, limit);
    EXPECT_EQ(curl(), "0");
}

} // namespace
} // namespace mscan::testing
