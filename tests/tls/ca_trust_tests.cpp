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

// First line of a start at which the user is asked. It is logged before the answer is known, so
// the rows where the user declines have it too.
const std::string asking =
    "Сертификатът за връзка с браузъра не е доверен на този компютър - питане за добавяне.";
// Takes the place of the line above when the store reports new databases, where no question is
// shown.
const std::string silently =
    "Сертификатът за връзка с браузъра липсва в нова база данни на браузър - добавя се без питане.";
const std::string trustedLine = "Сертификатът е доверен за целия компютър.";
// Goes with a result of true: for the program it is enough that the browsers trust the
// certificate.
const std::string browsersOnlyLine = "Сертификатът е доверен в браузърите, но не и в системното хранилище.";
// Closes the log of a failed addition, after the line that gives the code and the reason.
const std::string stillUntrusted = "Сертификатът още не е доверен.";

// An alert as the user sees it; the question's buttons and the others' single "OK" are checked apart.
struct Alert {
    // Leaves out the buttons, so that a row needs to state only the texts and whether the alert is
    // a warning.
    std::string message, info;
    bool warning = false;
    bool operator==(const Alert&) const = default;
};
// GoogleTest finds this by the type's namespace. Without it a failed comparison would print the
// bytes of the object instead of its texts.
void PrintTo(const Alert& a, std::ostream* out) {
    *out << (a.warning ? "warning " : "") << a.message << " / " << a.info;
}

// Its message also serves to tell the question from the other alerts where the buttons are
// checked.
const Alert question{"За да работи сканирането, MERIVANTIS Scan for Mac TEST трябва еднократно да добави "
                     "сертификата за връзка с браузъра в доверените сертификати на този компютър.",
                     "Системата ще поиска паролата на администратора на компютъра.", false};
// Shared by two warnings, after a declined question and after an addition that no browser took;
// only the second text differs.
const std::string notAdded =
    "Сертификатът не е добавен и браузърът няма да намери MERIVANTIS Scan for Mac TEST.";
const Alert declinedWarning{notAdded,
                            "Пуснете програмата отново от папка Applications и въведете паролата на "
                            "администратора, когато системата я поиска.",
                            true};
const std::string browsersReach =
    "Сертификатът е добавен в браузърите и те ще намират MERIVANTIS Scan for Mac TEST.";
// Stands alone when no browser is open; otherwise the advice to restart the browser is added to it
// in the same alert.
const std::string othersOnly =
    "Само другите програми на системата няма да му се доверяват, защото системното хранилище не е променено.";

// This and the next two are reasons that the store gives back with its outcome. They must reach
// the log unchanged, after the code.
const std::string noCertutil = "Програмата certutil липсва.";
const std::string oneDatabaseFailed = "certutil не успя да добави сертификата в базата данни sql:/x: грешка.";
// Goes to the log only. The user is shown othersOnly instead, because the browsers will find the
// program.
const std::string noAgent =
    "Няма агент на polkit. Сертификатът е добавен в базите данни на браузърите, но не и "
    "в системното хранилище.";

using Trust = TrustStore::Trust;
using Browsers = TrustStore::Browsers;

// One row: setUp prepares the store and the answers, and the rest is what a single call of ensure
// must return, log, show and look up.
struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing; the texts above are at namespace
    // scope and can be used without it.
    void (*setUp)(FakeTrustStore&, FakeAlerts&);
    bool result;
    std::vector<std::string> lines;
    std::vector<Alert> shown;
    // One look at the start, one after an addition and one for each re-check. Seen at the third
    // re-check makes 1 + 1 + 3 = 5, never seen with six re-checks makes 8, and a declined question
    // stays at 1.
    int looks; // evaluations in all
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Ensure : public ::testing::TestWithParam<Case> {
protected:
    ~Ensure() override { std::filesystem::remove_all(dir_); }
    static std::filesystem::path freshDir() {
        // Counts the fixtures of this process, so each test logs to a folder of its own; the
        // process id keeps other runs apart.
        static int n = 0;
        auto dir = std::filesystem::temp_directory_path() /
                   ("mscan-trust-" + std::to_string(getpid()) + "-" + std::to_string(++n));
        std::filesystem::remove_all(dir);
        return dir;
    }

    bool ensure() {
        // As many re-checks as by default, but with pauses of 1 ms: the row that is never seen
        // would otherwise wait 6 x 500 ms = 3 s.
        CaTrust::Timings quick{6, 1ms};
        return CaTrust::ensure(store_, alerts_, identity_, ca_.get(), log_, quick);
    }
    std::vector<std::string> lines() const { return testing::logMessages(log_.file()); }
    std::vector<Alert> shown() const {
        std::vector<Alert> all;
        for (const auto& one : alerts_.shown)
            all.push_back({one.message, one.info, one.warning});
        return all;
    }

    // Must stay above log_: members are initialised in the order of their declaration, and the log
    // is opened on this folder.
    std::filesystem::path dir_ = freshDir();
    Log log_{dir_};
    FakeTrustStore store_;
    FakeAlerts alerts_;
    // A blank certificate is enough, because the store of the test answers from its fields and not
    // from what the certificate holds.
    std::shared_ptr<X509> ca_{X509_new(), X509_free};
    // Has a certificate but no key. An identity without the certificate is a case of its own, in
    // the last test.
    LocalCert::Identity identity_{nullptr, std::shared_ptr<X509>(X509_new(), X509_free)};
};

TEST_P(Ensure, ShowsAndLogsWhatItsRowSays) {
    const Case& c = GetParam();
    c.setUp(store_, alerts_);
    EXPECT_EQ(ensure(), c.result);
    // The whole log is compared, in order, so a line too many fails a row just as a missing one
    // does.
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(shown(), c.shown);
    for (const auto& one : alerts_.shown) {
        // The question has two buttons, which a test below checks. Whatever else is shown only
        // informs and can only be closed.
        if (one.message == question.message) continue;
        EXPECT_EQ(one.buttons, std::vector<std::string>{"OK"});
    }
    EXPECT_EQ(store_.looks, c.looks);
}

// A row that sets no answers has the question accepted: what it expects in the log goes on past
// the question.
INSTANTIATE_TEST_SUITE_P(
    Rows, Ensure,
    ::testing::Values(
        Case{"AlreadyTrusted",
             [](FakeTrustStore& s, FakeAlerts&) { s.before = Trust::trusted; },
             true,
             {},
             {},
             1},
        Case{"Declined",
             [](FakeTrustStore&, FakeAlerts& a) { a.answers = {1}; },
             false,
             {asking, "Добавянето на сертификата е отказано."},
             {question, declinedWarning},
             1},
        Case{"AlertClosedWithoutAnAnswer",
             [](FakeTrustStore&, FakeAlerts& a) { a.answers = {-1}; },
             false,
             {asking, "Добавянето на сертификата е отказано."},
             {question, declinedWarning},
             1},
        // No browser took it: the warning that the browser will not find the program, and why.
        Case{"NoBrowserTookIt",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // The first value is the code and the second the reason. Both are expected in the
                 // log, "код 1: " and then the text, while the alert shows the reason alone.
                 s.outcome = {1, noCertutil, Browsers::none, false, {}};
             },
             false,
             {asking, "Отметката \"доверено\" не е сложена, код 1: " + noCertutil, stillUntrusted},
             {question, {notAdded, noCertutil, true}},
             2},
        Case{"SomeBrowsersTookIt",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // One database that failed is enough for a result of false, though other browsers
                 // took the certificate.
                 s.outcome = {2, oneDatabaseFailed, Browsers::some, true, {}};
             },
             false,
             {asking, "Отметката \"доверено\" не е сложена, код 2: " + oneDatabaseFailed, stillUntrusted},
             {question, {"Сертификатът не е добавен във всички браузъри.", oneDatabaseFailed, true}},
             2},
        // The browsers took it and the machine's store did not: the browsers will reach the program.
        Case{"BrowsersYesSystemNo",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // The addition reports code 5, yet the look after it finds the certificate
                 // trusted. That look decides: the result is true and the alert is no warning.
                 s.outcome = {5, noAgent, Browsers::all, false, {}};
                 s.trustedDespiteFailure = true;
             },
             true,
             {asking, "Отметката \"доверено\" не е сложена, код 5: " + noAgent, browsersOnlyLine},
             {question, {browsersReach, othersOnly, false}},
             2},
        Case{"BrowsersYesSystemNoFirefoxOpen",
             [](FakeTrustStore& s, FakeAlerts&) {
                 s.outcome = {5, noAgent, Browsers::all, false, {"Firefox"}};
                 s.trustedDespiteFailure = true;
             },
             true,
             {asking, "Отметката \"доверено\" не е сложена, код 5: " + noAgent, browsersOnlyLine},
             {question,
              {browsersReach,
               othersOnly +
                   " Затворете и отворете отново Firefox: отворен браузър вижда сертификата едва след "
                   "като бъде пуснат отново.",
               false}},
             2},
        Case{"StoredAndSeenAtTheThirdRecheck",
             [](FakeTrustStore& s, FakeAlerts&) { s.visibleAfterLooks = 4; },
             true,
             {asking, trustedLine},
             {question},
             5},
        Case{"StoredButNeverSeen",
             [](FakeTrustStore& s, FakeAlerts&) { s.visibleAfterLooks = 0; },
             true,
             {asking, "Отметката е приета; проверката още не я вижда - приема се за доверено.", trustedLine},
             {question},
             8},
        // The machine's store was asked for this CA before: nothing more is said of it.
        Case{"StoredInTheBrowsersOnly",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // Success with false as the fourth value: the log names the browsers only. With
                 // true, as in the next row, it names the whole computer.
                 s.outcome = {0, "", Browsers::all, false, {}};
                 s.visibleAfterLooks = 1;
             },
             true,
             {asking, browsersOnlyLine},
             {question},
             2},
        Case{"StoredWhileTwoBrowsersRun",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // The open browsers are named in one alert, joined by "и". It comes after the
                 // question and is no warning, since the addition succeeded.
                 s.outcome = {0, "", Browsers::all, true, {"Chromium", "Firefox"}};
                 s.visibleAfterLooks = 1;
             },
             true,
             {asking, trustedLine},
             {question,
              {"Затворете и отворете отново Chromium и Firefox.",
               "Сертификатът е добавен, но отворен браузър го вижда едва след като бъде пуснат отново.",
               false}},
             2},
        // A database the agreed CA never went into is written without a question.
        Case{"ANewDatabaseIsWrittenUnasked",
             [](FakeTrustStore& s, FakeAlerts&) {
                 s.before = Trust::newDatabases;
                 s.outcome = {0, "", Browsers::all, false, {}};
                 s.visibleAfterLooks = 1;
             },
             true,
             {silently, browsersOnlyLine},
             {},
             2},
        Case{"ANewDatabaseOfAnOpenBrowser",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // Unasked does not mean silent in every case: an open browser still has to be
                 // restarted by the user, so this alert is shown without a question before it.
                 s.before = Trust::newDatabases;
                 s.outcome = {0, "", Browsers::all, false, {"Firefox"}};
                 s.visibleAfterLooks = 1;
             },
             true,
             {silently, browsersOnlyLine},
             {{"Затворете и отворете отново Firefox.",
               "Сертификатът е добавен, но отворен браузър го вижда едва след като бъде пуснат отново.",
               false}},
             2},
        // Unasked, a failure goes to the log only: no start is held up by it.
        Case{"ANewDatabaseThatFails",
             [](FakeTrustStore& s, FakeAlerts&) {
                 // The code and reason of the SomeBrowsersTookIt row. There they bring a warning;
                 // here the log lines and the result are the same, but no alert is expected.
                 s.before = Trust::newDatabases;
                 s.outcome = {2, oneDatabaseFailed, Browsers::some, false, {}};
             },
             false,
             {silently, "Отметката \"доверено\" не е сложена, код 2: " + oneDatabaseFailed, stillUntrusted},
             {},
             2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ensure, TheQuestionNamesTheApplicationAndAddsOnlyAfterContinue) {
    // Answers are positions among the buttons: 1 is "Отказ", the second. It serves for the first
    // question only; the later call of ensure goes ahead without a new one.
    alerts_.answers = {1};
    ensure();
    // Stops the test on a wrong count, because front() on an empty list is undefined. The two
    // alerts are the question and the warning after declining.
    ASSERT_EQ(alerts_.shown.size(), 2u);
    EXPECT_EQ(alerts_.shown.front().buttons, (std::vector<std::string>{"Продължи", "Отказ"}));
    EXPECT_EQ(store_.adds, 0) << "a declined question stores nothing";
    EXPECT_EQ(alerts_.activations, 0);

    // The next start asks again; accepted, the change is stored and the start after it is silent.
    alerts_.shown.clear();
    store_.visibleAfterLooks = 1;
    EXPECT_TRUE(ensure());
    EXPECT_EQ(store_.adds, 1);
    EXPECT_EQ(alerts_.activations, 1) << "the application comes to the front for the system's prompt";
    alerts_.shown.clear();
    // The log still holds the lines of the two starts before, so silence means that their number
    // does not grow.
    auto before = lines().size();
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(lines().size(), before);
}

TEST_F(Ensure, TheRechecksPauseAsTold) {
    // Never visible, so that all the re-checks are used up and each of the pauses is taken.
    store_.visibleAfterLooks = 0;
    auto began = std::chrono::steady_clock::now();
    CaTrust::ensure(store_, alerts_, identity_, ca_.get(), log_, CaTrust::Timings{6, 20ms});
    auto took = std::chrono::steady_clock::now() - began;
    // Only a lower bound, 120 ms: a pause may last longer on a busy machine but not shorter. The
    // steady clock is not moved by a change of the system's time.
    EXPECT_GE(took, 6 * 20ms);
    // The other tests pass timings of their own, so the defaults are pinned here: at most six
    // pauses of half a second, 3 s in all.
    EXPECT_EQ(CaTrust::Timings{}.rechecks, 6);
    EXPECT_EQ(CaTrust::Timings{}.pause, 500ms);
}

TEST_F(Ensure, AnIdentityWithoutItsCertificateIsNotTrusted) {
    // The store would say yes, so the refusal can come only from the missing certificate. That no
    // look is counted shows that the store was not even asked.
    store_.before = Trust::trusted;
    LocalCert::Identity empty;
    EXPECT_FALSE(CaTrust::trusted(store_, empty, ca_.get()));
    EXPECT_EQ(store_.looks, 0);
}

} // namespace
} // namespace mscan
