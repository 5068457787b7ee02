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
#include "tests/fakes/headless_chromium.h"
#include "tests/app/page_server.h"
#include "tests/fakes/fake_alerts.h"
#include "tls/ca_trust.h"
#include "tls/linux_trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

const std::string ready = "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";

class BrowserTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium;
    }
    // What the page shows once its fetch of the agent's "/status" has ended.
    std::string pageShows(const PageServer& page) {
        auto arguments = headlessChromiumArguments(home_.root() / ("chromium-" + std::to_string(++runs_)));
        arguments.insert(arguments.end(), {"--virtual-time-budget=10000", "--dump-dom", page.url()});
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
