// A large page over real TLS, as curl meets it: the answer streams with an exact length, and a
// caller that leaves halfway has not been sent the page, which then goes to the next one.
#include "base/base64.h"
#include "base/concurrent_pool.h"
#include "base/files.h"
#include "server/server.h"
#include "tests/fakes/file_text.h"
#include "tests/server/listeners/support.h"

#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/ssl.h>
#include <random>

namespace mscan::testing {
namespace {

// Lends its pages as the scan back-end does: a page that was not sent goes back to the head of
// the queue; every outcome is kept for the test.
class LendingBackend final : public ScanBackend {
public:
    explicit LendingBackend(NextAnswer::Page page) { pages_.push_back(std::move(page)); }

    std::string deviceList() override { return "[]"; }
    std::string scan(const QueryParams&) override { return "ok"; }
    std::string next() override { return "0"; }
    bool busy() const override { return false; }
    std::shared_ptr<NextWait> awaitNext(NextReady ready) override {
        NextAnswer::Page page;
        {
            std::lock_guard lock(mutex_);
            if (pages_.empty()) {
                ready(NextAnswer("0"));
                return nullptr;
            }
            page = pages_.front();
            pages_.pop_front();
        }
        ready(NextAnswer(page, [this, page](bool sent) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(sent);
            if (!sent) pages_.push_front(page);
        }));
        return nullptr;
    }

    std::vector<bool> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<NextAnswer::Page> pages_;
    std::vector<bool> outcomes_;
};

// Larger than what loopback sockets buffer, so a caller that leaves after the head leaves
// while the body is still being sent.
constexpr std::size_t pageSize = 16 * 1024 * 1024 + 1;

NextAnswer::Page randomPage() {
    std::mt19937 random(42);
    auto page = std::make_shared<std::vector<std::uint8_t>>(pageSize);
    for (auto& byte : *page)
        byte = static_cast<std::uint8_t>(random());
    return page;
}

class LargePage : public ::testing::Test {
protected:
    void SetUp() override {
        ServerTimings timings;
        timings.sendStall = sendStall;
        server_ = std::make_shared<Server>(testIdentity().identity, log_, backend_, pool_, nullptr, timings);
        port_ = freePort();
        ASSERT_TRUE(server_->start({port_}));
    }

    process::Result curl(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--silent", "--show-error", "--max-time",
                                         "20",       "--cacert",     testIdentity().caFile.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("https://localhost:" + std::to_string(port_) + "/next");
        return process::run("/usr/bin/curl", args);
    }

    bool outcomesAre(std::vector<bool> expected) {
        return eventually([&] { return backend_->outcomes() == expected; }, std::chrono::seconds(10));
    }

    static constexpr std::chrono::milliseconds sendStall{700};
    TempDir dir_{"large-page"};
    Log log_{dir_.path() / "log"};
    ConcurrentPool pool_;
    NextAnswer::Page page_ = randomPage();
    std::shared_ptr<LendingBackend> backend_ = std::make_shared<LendingBackend>(page_);
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(LargePage, ACallerThatLeavesAfterTheHeadLeavesThePageForTheNext) {
    // curl gives up once the head announces more than it takes, and closes the connection.
    auto left = curl({"--max-filesize", "1000", "--output", (dir_.path() / "left").string()});
    EXPECT_EQ(left.exitStatus, 63) << left.output;
    ASSERT_TRUE(outcomesAre({false}));

    auto body = dir_.path() / "body";
    auto headers = dir_.path() / "headers";
    auto taken = curl({"--output", body.string(), "--dump-header", headers.string()});
    ASSERT_EQ(taken.exitStatus, 0) << taken.output;
    ASSERT_TRUE(outcomesAre({false, true}));

    auto json = testFile::text(body);
    ASSERT_TRUE(json);
    std::string expected = '"' + base64::encode(page_->data(), page_->size()) + '"';
    EXPECT_EQ(json->size(), expected.size());
    EXPECT_TRUE(*json == expected);
    auto head = testFile::text(headers);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos)
        << *head;
}

// A caller that sends its request and then reads nothing: once what the sockets buffer is full the
// answer stops moving, and after the limit the connection is closed and the page lent again.
TEST_F(LargePage, ACallerThatStopsReadingIsClosedAfterTheLimitAndThePageGoesToTheNext) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(context);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    const auto began = std::chrono::steady_clock::now();
    auto fd = connectTo("127.0.0.1", port_);
    ASSERT_TRUE(fd);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd.get());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    const std::string request = "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_GT(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), 0);

    ASSERT_TRUE(outcomesAre({false}));
    EXPECT_GE(std::chrono::steady_clock::now() - began, sendStall);

    auto taken = curl({"--output", (dir_.path() / "body").string()});
    ASSERT_EQ(taken.exitStatus, 0) << taken.output;
    EXPECT_TRUE(outcomesAre({false, true}));
}

} // namespace
} // namespace mscan::testing
