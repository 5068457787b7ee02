#pragma once
// A service with a recording back-end, a log in a folder of the test's own, and memory connections.

#include "base/concurrent_pool.h"
#include "base/files.h"
#include "base/preferences.h"
#include "base/serial_queue.h"
#include "base/text.h"
#include "core/log.h"
#include "server/server.h"
#include "tests/fakes/log_messages.h"
#include "tests/server/memory_connection.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mscan::testing {

// Answers with fixed texts and records what it was asked.
class RecordingBackend final : public ScanBackend {
public:
    std::string deviceList() override {
        record("deviceList");
        return list;
    }
    std::string scan(const QueryParams& params) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("scan");
        lastParams_ = params;
        return "ok";
    }
    std::string next() override {
        record("next");
        std::this_thread::sleep_for(nextTakes); // a page that takes its time to come
        return page;
    }
    bool busy() const override { return false; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    QueryParams lastParams() const {
        std::lock_guard lock(mutex_);
        return lastParams_;
    }

    std::string list = R"([{"name":"Скенер"}])";
    std::string page = "\"cGFnZQ==\"";
    std::chrono::milliseconds nextTakes{0};

private:
    void record(const char* what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(what);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    QueryParams lastParams_;
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::vector<std::string> headerOrder;
    std::string body;
};

inline Response parseResponse(const std::string& bytes) {
    Response r;
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    auto lines = text::split(bytes.substr(0, end), "\r\n");
    auto statusTokens = text::split(lines[0], " ");
    if (statusTokens.size() >= 2) r.status = std::stoi(statusTokens[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(": ");
        auto name = lines[i].substr(0, colon);
        r.headers[name] = lines[i].substr(colon + 2);
        r.headerOrder.push_back(name);
    }
    r.body = bytes.substr(end + 4);
    return r;
}

// A connection from 127.0.0.1 that hands `server` the request `line` (method and target) and ends
// its stream once it has its answer, as a browser would; `onSent` runs after each of its sends,
// to wake the test's loop.
inline std::shared_ptr<MemoryConnection> deliverRequest(SerialQueue& queue,
                                                        const std::shared_ptr<Server>& server,
                                                        const std::string& line,
                                                        std::function<void()> onSent) {
    auto connection =
        std::make_shared<MemoryConnection>(queue, Endpoint{Endpoint::Kind::hostPort, "127.0.0.1", 1, {}});
    connection->onSent = std::move(onSent);
    connection->endAfterAnswer(true);
    queue.post([server, connection] { server->read(connection); });
    connection->deliver(line + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return connection;
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("mscan-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir_);
        log_ = std::make_unique<Log>(dir_ / "log");
        preferences_ = std::make_unique<Preferences>(dir_ / "prefs.conf");
        backend_ = std::make_shared<RecordingBackend>();
        ServerTimings timings;
        timings.closeAfterSend = closeAfterSend();
        timings.head = headLimit();
        server_ =
            std::make_shared<Server>(TlsIdentity{}, *log_, backend_, pool_, preferences_.get(), timings);
    }
    void TearDown() override {
        // A connection waiting to be closed holds itself through its pending receive, as a real
        // one does until its close; close them all so that nothing outlives the test.
        for (auto& connection : connections_)
            connection->cancel();
        server_.reset();
        // A request's task may still run on the pool and post to the queue: it ends while the queue
        // is there, and what the queue then runs as it goes finds the pool stopped, not gone.
        pool_.stop();
        pool_.waitStopped(std::chrono::milliseconds::max());
        std::filesystem::remove_all(dir_);
    }

    virtual std::chrono::milliseconds closeAfterSend() const { return std::chrono::milliseconds(5000); }
    virtual std::chrono::milliseconds headLimit() const { return std::chrono::seconds(30); }

    std::shared_ptr<MemoryConnection>
    connect(Endpoint remote = {Endpoint::Kind::hostPort, "127.0.0.1", 50000, {}},
            std::optional<uid_t> owner = ::getuid()) {
        auto connection = std::make_shared<MemoryConnection>(queue_, std::move(remote), owner);
        connections_.push_back(connection);
        queue_.post([server = server_, connection] { server->read(connection); });
        return connection;
    }

    // Sends `head` (the empty line is added) and returns the parsed answer.
    Response exchange(const std::string& head,
                      Endpoint remote = {Endpoint::Kind::hostPort, "127.0.0.1", 50000, {}},
                      std::optional<uid_t> owner = ::getuid()) {
        auto connection = connect(std::move(remote), owner);
        connection->deliver(head + "\r\n\r\n");
        EXPECT_TRUE(connection->waitForSent(std::chrono::seconds(5)));
        lastConnection_ = connection;
        return parseResponse(connection->sent());
    }

    std::vector<std::string> logMessages() const { return testing::logMessages(log_->file()); }

    static int& counter() {
        static int n = 0;
        return n;
    }

    // Declared so that the queues are drained before the log and the back-end go.
    std::filesystem::path dir_;
    std::unique_ptr<Log> log_;
    std::unique_ptr<Preferences> preferences_;
    std::shared_ptr<RecordingBackend> backend_;
    ConcurrentPool pool_;
    SerialQueue queue_{"server"};
    std::shared_ptr<Server> server_;
    std::shared_ptr<MemoryConnection> lastConnection_;
    std::vector<std::shared_ptr<MemoryConnection>> connections_;
};

} // namespace mscan::testing
