#pragma once
// A web page of another origin than the agent's: served on http://127.0.0.1 at a port of the
// system's choosing, whatever path is asked. A page may POST its result back to it, which the
// test then waits for. Each connection is served on a thread of its own, as a real web server
// does: a browser keeps spare connections open without a request, and one of them must not hold up
// the page's POST behind it.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mscan::testing {

class PageServer {
public:
    explicit PageServer(std::string html) : html_(std::move(html)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        {
            // A connection still open waits for a request that will not come: wake its read.
            std::lock_guard lock(mutex_);
            for (int client : open_)
                shutdown(client, SHUT_RDWR);
        }
        for (auto& connection : connections_)
            connection.join();
        close(listener_);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The body of the first POST, once it has come within `limit`.
    std::optional<std::string> posted(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!posted_changed_.wait_for(lock, limit, [this] { return posted_.has_value(); }))
            return std::nullopt;
        return posted_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0 || stop_) return;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            {
                std::lock_guard lock(mutex_);
                open_.push_back(client);
            }
            connections_.emplace_back([this, client] {
                answer(client, readRequest(client));
                std::lock_guard lock(mutex_);
                std::erase(open_, client);
                close(client);
            });
        }
    }

    // The head and, where it names a Content-Length, the body.
    static std::string readRequest(int client) {
        std::string request;
        char buffer[65536];
        for (;;) {
            const auto end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length = request.find("Content-Length: ");
                const std::size_t body = length != std::string::npos && length < end
                                             ? std::strtoul(request.c_str() + length + 16, nullptr, 10)
                                             : 0;
                if (request.size() >= end + 4 + body) return request;
            }
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return request;
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return request;
            request.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void answer(int client, const std::string& request) {
        std::string body = html_;
        if (request.rfind("POST ", 0) == 0) {
            const auto end = request.find("\r\n\r\n");
            std::lock_guard lock(mutex_);
            if (!posted_ && end != std::string::npos) posted_ = request.substr(end + 4);
            posted_changed_.notify_all();
            body = "ok";
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ssize_t sent = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)sent;
    }

    std::string html_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_; // only the serving thread adds to it
    std::vector<int> open_;                // the connections not yet closed, under mutex_
    std::mutex mutex_;
    std::condition_variable posted_changed_;
    std::optional<std::string> posted_;
};

} // namespace mscan::testing
