// The trust question, its warning and the re-checks, over a trust store and alerts of the test's
// own: every row of what the user is shown and what the log says.
#include "core/log.h"
#include "tests/fakes/fake_alerts.h"
#include "tests/fakes/fake_trust_store.h"
#include "tests/fakes/log_messages.h"
#include "tls/ca_trust.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mscan {
namespace {

using namespace std::chrono_literals;
using testing::FakeAlerts;
using testing::FakeTrustStore;

const std::string asking = "Сертификатът за връзка с браузъра не е доверен на този Мак - питане за добавяне.";
const std::string trustedLine = "Сертификатът е доверен за целия компютър.";
const std::string warning =
    "Сертификатът не е добавен и браузърът няма да намери MERIVANTIS Scan for Mac TEST.";

struct Case {
    const char* name;
    void (*setUp)(FakeTrustStore&, FakeAlerts&);
    bool result;
    std::vector<std::string> lines;
    bool warned;
    int looks; // evaluations in all
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Ensure : public ::testing::TestWithParam<Case> {
protected:
    ~Ensure() override { std::filesystem::remove_all(dir_); }
    static std::filesystem::path freshDir() {
        static int n = 0;
        auto dir = std::filesystem::temp_directory_path() /
                   ("mscan-trust-" + std::to_string(getpid()) + "-" + std::to_string(++n));
        std::filesystem::remove_all(dir);
        return dir;
    }

    bool ensure() {
        CaTrust::Timings quick{6, 1ms};
        return CaTrust::ensure(store_, alerts_, identity_, ca_.get(), log_, quick);
    }
    std::vector<std::string> lines() const { return testing::logMessages(log_.file()); }

    std::filesystem::path dir_ = freshDir();
    Log log_{dir_};
    FakeTrustStore store_;
    FakeAlerts alerts_;
    std::shared_ptr<X509> ca_{X509_new(), X509_free};
    LocalCert::Identity identity_{nullptr, std::shared_ptr<X509>(X509_new(), X509_free)};
};

TEST_P(Ensure, ShowsAndLogsWhatItsRowSays) {
    const Case& c = GetParam();
    c.setUp(store_, alerts_);
    EXPECT_EQ(ensure(), c.result);
    EXPECT_EQ(lines(), c.lines);
    bool warned = !alerts_.shown.empty() && alerts_.shown.back().message == warning;
    EXPECT_EQ(warned, c.warned);
    if (warned) {
        EXPECT_TRUE(alerts_.shown.back().warning);
        EXPECT_EQ(alerts_.shown.back().buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(alerts_.shown.back().info,
                  "Пуснете програмата отново от папка Applications и въведете паролата "
                  "на администратора, когато Мак я поиска.");
    }
    EXPECT_EQ(store_.looks, c.looks);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Ensure,
    ::testing::Values(
        Case{"AlreadyTrusted",
             [](FakeTrustStore& s, FakeAlerts&) { s.trustedNow = true; },
             true,
             {},
             false,
             1},
        Case{"Declined",
             [](FakeTrustStore&, FakeAlerts& a) { a.answers = {1}; },
             false,
             {asking, "Добавянето на сертификата е отказано."},
             true,
             1},
        Case{"AlertClosedWithoutAnAnswer",
             [](FakeTrustStore&, FakeAlerts& a) { a.answers = {-1}; },
             false,
             {asking, "Добавянето на сертификата е отказано."},
             true,
             1},
        Case{"ChangeFailedStillUntrusted",
             [](FakeTrustStore& s, FakeAlerts&) {
                 s.outcome = {4, "Нямате права на администратор."};
             },
             false,
             {asking, "Отметката \"доверено\" не е сложена, код 4: Нямате права на администратор.",
              "Сертификатът още не е доверен."},
             true,
             2},
        Case{
            "ChangeFailedButTrustedAnyway",
            [](FakeTrustStore& s, FakeAlerts&) {
                s.outcome = {5, "Няма кой да поиска паролата."};
                s.trustedDespiteFailure = true;
            },
            true,
            {asking, "Отметката \"доверено\" не е сложена, код 5: Няма кой да поиска паролата.", trustedLine},
            false,
            2},
        Case{"StoredAndSeenAtTheThirdRecheck",
             [](FakeTrustStore& s, FakeAlerts&) { s.visibleAfterLooks = 4; },
             true,
             {asking, trustedLine},
             false,
             5},
        Case{"StoredButNeverSeen",
             [](FakeTrustStore& s, FakeAlerts&) { s.visibleAfterLooks = 0; },
             true,
             {asking, "Отметката е приета; проверката още не я вижда - приема се за доверено.", trustedLine},
             false,
             8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ensure, TheQuestionNamesTheApplicationAndAddsOnlyAfterContinue) {
    alerts_.answers = {1};
    ensure();
    ASSERT_EQ(alerts_.shown.size(), 2u);
    const auto& question = alerts_.shown.front();
    EXPECT_EQ(question.message,
              "За да работи сканирането, MERIVANTIS Scan for Mac TEST трябва еднократно да добави "
              "сертификата за връзка с браузъра в доверените сертификати на този Мак.");
    EXPECT_EQ(question.info, "Мак ще поиска паролата на администратора на компютъра.");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Продължи", "Отказ"}));
    EXPECT_FALSE(question.warning);
    EXPECT_EQ(store_.adds, 0) << "a declined question stores nothing";
    EXPECT_EQ(alerts_.activations, 0);

    // The next start asks again; accepted, the change is stored and the start after it is silent.
    alerts_.shown.clear();
    store_.visibleAfterLooks = 1;
    EXPECT_TRUE(ensure());
    EXPECT_EQ(store_.adds, 1);
    EXPECT_EQ(alerts_.activations, 1) << "the application comes to the front for the system's prompt";
    alerts_.shown.clear();
    auto before = lines().size();
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(lines().size(), before);
}

TEST_F(Ensure, TheRechecksPauseAsTold) {
    store_.visibleAfterLooks = 0;
    auto began = std::chrono::steady_clock::now();
    CaTrust::ensure(store_, alerts_, identity_, ca_.get(), log_, CaTrust::Timings{6, 20ms});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 6 * 20ms);
    EXPECT_EQ(CaTrust::Timings{}.rechecks, 6);
    EXPECT_EQ(CaTrust::Timings{}.pause, 500ms);
}

TEST_F(Ensure, AnIdentityWithoutItsCertificateIsNotTrusted) {
    store_.trustedNow = true;
    LocalCert::Identity empty;
    EXPECT_FALSE(CaTrust::trusted(store_, empty, ca_.get()));
    EXPECT_EQ(store_.looks, 0);
}

} // namespace
} // namespace mscan
