// A browser reaches the running agent from a page of another origin only once the agent's CA is
// trusted: headless Chromium, with the agent's own HOME (Chromium on Linux reads the user's NSS
// database there), fetches "/status" from a page served on http://127.0.0.1, before and after the
// trust step. This machine has no one to type an administrator's password: a pkexec of the test's
// own says so, as pkexec does without an authentication agent, and the browsers work all the same.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/log.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/fakes/fake_alerts.h"
#include "tls/ca_trust.h"
#include "tls/linux_trust_store.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

const std::string ready = "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";
constexpr const char* chromium = "/usr/bin/chromium";

// Serves one page, whatever is asked, on 127.0.0.1 at a port of the system's choosing.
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
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0 || stop_) return;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char request[4096];
            ssize_t got = recv(client, request, sizeof request, 0); // the head; its content is not looked at
            (void)got;
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
            ssize_t sent = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            (void)sent;
            close(client);
        }
    }

    std::string html_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class BrowserTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium;
    }
    // What the page shows once its fetch of the agent's "/status" has ended.
    std::string pageShows(const PageServer& page) {
        std::vector<std::string> arguments{
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + (home_.root() / ("chromium-" + std::to_string(++runs_))).string(),
            "--virtual-time-budget=10000",
            "--dump-dom",
            page.url()};
        // Chromium will not start as root with its sandbox; users are never root.
        if (geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
        process::Options options;
        options.timeout = 60s;
        options.discardErrors = true;
        auto run = process::run(chromium, arguments, options);
        auto at = run.output.find("id=\"result\">");
        if (at == std::string::npos) return "no page: " + run.output.substr(0, 200);
        at += 12;
        return run.output.substr(at, run.output.find('<', at) - at);
    }

    AgentHome home_;
    int runs_ = 0;
};

TEST_F(BrowserTrust, APageOfAnotherOriginReachesTheAgentOnceItsCaIsTrusted) {
    AgentProcess agent({"/tray"});
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); })) << text::join(home_.messages(), "\n");
    PageServer page(R"(<html><body><div id="result">waiting</div><script>
fetch('https://localhost:10111/status')
  .then(r => r.text()).then(t => { document.getElementById('result').textContent = 'status ' + t; })
  .catch(e => { document.getElementById('result').textContent = 'failed'; });
</script></body></html>)");

    EXPECT_EQ(pageShows(page), "failed") << "a CA nobody trusts";

    auto pkexec = home_.root() / "pkexec";
    files::replaceAtomically(
        pkexec, "#!/bin/sh\necho 'Error executing command as another user: No authentication agent "
                "found.' >&2\nexit 127\n");
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
    LinuxTrustSettings settings;
    settings.home = home_.root() / "home";
    settings.pkexec = pkexec;
    LinuxTrustStore store(settings);
    auto read = [](const std::filesystem::path& file) {
        std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(file.c_str(), "r"), fclose);
        return std::shared_ptr<X509>(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr,
                                     X509_free);
    };
    LocalCert::Identity identity{nullptr, read(home_.dataDir() / "tls" / "localhost.pem")};
    auto ca = read(home_.caFile());
    ASSERT_TRUE(identity.certificate && ca);
    FakeAlerts alerts; // "Продължи"
    Log log(home_.root() / "trust-log");
    CaTrust::ensure(store, alerts, identity, ca.get(), log,
                    CaTrust::Timings{6, std::chrono::milliseconds(1)});
    auto said = logMessages(log.file());
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[1].rfind("Отметката \"доверено\" не е сложена, код ", 0), 0u) << said[1];
    EXPECT_EQ(pageShows(page), "status 20261219");
}

} // namespace
} // namespace mscan::testing
