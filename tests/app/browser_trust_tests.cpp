// Browsers reach the running agent from a page of another origin only once the agent's CA is
// trusted: headless Chromium and headless Firefox ESR, each with the agent's own HOME (both read
// the user's NSS databases there), fetch "/status" from a page served on http://127.0.0.1. The
// trust step runs here as a start runs it, over the store of the agent's own user and the real
// pkexec, which on this machine has no polkit to ask; the browsers work all the same. Between the
// steps the home changes as a user's does: a new Firefox profile, a CA made anew.
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/log.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/page_server.h"
#include "tests/fakes/browser_process.h"
#include "tests/fakes/fake_alerts.h"
#include "tests/fakes/headless_chromium.h"
#include "tests/fakes/headless_firefox.h"
#include "tls/ca_trust.h"
#include "tls/linux_trust_store.h"
#include "tls/local_cert.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

const std::string ready = "HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1).";
const std::string question =
    "За да работи сканирането, MERIVANTIS Scan for Mac TEST трябва еднократно да добави "
    "сертификата за връзка с браузъра в доверените сертификати на този компютър.";
// A browser that gets no answer from the page in this long has failed.
constexpr auto pageLimit = 40s;

const std::string statusPage = R"(<html><body><script>
const report = text => fetch('/result', {method: 'POST', body: text});
fetch('https://localhost:10111/status')
  .then(r => r.text()).then(t => report('status ' + t))
  .catch(e => report('failed'));
</script></body></html>)";

class BrowserTrust : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* browser : {chromium, firefox})
            if (access(browser, X_OK) != 0) GTEST_SKIP() << "no " << browser << " (scripts/deps installs it)";
    }

    std::filesystem::path home() const { return home_.root() / "home"; }

    // What the page said once the browser had run it: "status …", "failed", or nothing.
    std::string chromiumShows() {
        auto arguments = headlessChromiumArguments(home_.root() / ("chromium-" + std::to_string(++runs_)));
        return pageShows(chromium, arguments);
    }
    std::string firefoxShows(const std::filesystem::path& profile) { return pageShows(firefox, {}, profile); }

    // One start's trust step, as the agent runs it, with the user's answers.
    void trustStep(FakeAlerts& alerts) {
        auto identity =
            LocalCert::Identity{nullptr, LocalCert::certificate(home_.dataDir() / "tls/localhost.pem")};
        auto ca = LocalCert::certificate(home_.caFile());
        ASSERT_TRUE(identity.certificate && ca);
        LinuxTrustStore store;
        Log log(home_.root() / "trust-log"); // the agent writes its own
        CaTrust::ensure(store, alerts, identity, ca.get(), log);
    }
    int questions(const FakeAlerts& alerts) const {
        return static_cast<int>(std::count_if(alerts.shown.begin(), alerts.shown.end(),
                                              [](const auto& shown) { return shown.message == question; }));
    }

    AgentHome home_;
    int runs_ = 0;

private:
    std::string pageShows(const char* browser, std::vector<std::string> arguments,
                          const std::filesystem::path& firefoxProfile = {}) {
        PageServer page(statusPage);
        if (firefoxProfile.empty()) {
            arguments.push_back(page.url());
        } else {
            arguments = headlessFirefoxArguments(firefoxProfile, page.url());
        }
        BrowserProcess running(browser, arguments, home(),
                               home_.root() / ("browser-" + std::to_string(++runs_)));
        if (!running.started()) return "not started";
        return page.posted(pageLimit).value_or("nothing");
    }
};

TEST_F(BrowserTrust, EveryBrowserReachesTheAgentAfterOneQuestionAndANewCaAsksAgain) {
    const auto firstProfile = home() / "firefox" / "first";
    ASSERT_EQ(makeFirefoxProfile(home(), "first", firstProfile), "");
    auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"/tray"});
    ASSERT_TRUE(eventually([&] { return home_.logHas(ready); })) << text::join(home_.messages(), "\n");
    EXPECT_EQ(firefoxShows(firstProfile), "failed") << "a CA nobody trusts";

    FakeAlerts alerts; // "Продължи", and "OK" to what follows
    trustStep(alerts);
    EXPECT_EQ(questions(alerts), 1);
    EXPECT_EQ(chromiumShows(), "status 20261219");
    EXPECT_EQ(firefoxShows(firstProfile), "status 20261219");
    const auto shown = alerts.shown.size();
    trustStep(alerts);
    EXPECT_EQ(alerts.shown.size(), shown) << "the next start is silent";

    // A profile made between two starts takes the CA at the next, without a question.
    const auto secondProfile = home() / "firefox" / "second";
    ASSERT_EQ(makeFirefoxProfile(home(), "second", secondProfile), "");
    trustStep(alerts);
    EXPECT_EQ(questions(alerts), 1);
    EXPECT_EQ(firefoxShows(secondProfile), "status 20261219");

    // A CA made anew (the old one's files gone) is asked for again.
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->waitExit(20s), 0);
    for (const char* file : {"ca.pem", "ca.key"})
        std::filesystem::remove(home_.dataDir() / "tls" / file);
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"/tray"});
    ASSERT_TRUE(eventually([&] { return home_.count(ready) == 2; })) << text::join(home_.messages(), "\n");
    trustStep(alerts);
    EXPECT_EQ(questions(alerts), 2);
    EXPECT_EQ(chromiumShows(), "status 20261219");
    EXPECT_EQ(firefoxShows(secondProfile), "status 20261219");
}

} // namespace
} // namespace mscan::testing
