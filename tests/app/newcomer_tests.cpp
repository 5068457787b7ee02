// A newcomer's first start, from outside, as a user meets it: the production bundle started the
// way `scripts/run --demo` starts it, in a home that has never seen the program (only Firefox ESR
// has made its profile there; Chromium has no database yet), on an X server of the test's own. The
// test answers the move offer ("Не сега"), accepts the agreement and answers the trust question
// with the keyboard, sees the test scanner in the main window, and then a page of another origin
// in headless Chromium lists the scanners, starts a scan and takes three pages over HTTPS, and one
// in headless Firefox asks "/status". Neither browser is given a certificate option: each reaches
// the agent only because the trust step put the CA into the NSS database it reads. The second and
// third start ask nothing of the trust.
//
// The test does not run scripts/run itself: that script installs packages and configures and
// builds the optimised preset in build/default while ctest runs from it, and the sanitizer run
// would start the optimised bundle instead of its own. It starts the bundle of its own build with
// the script's arguments (none) and its environment (SANE_CONFIG_DIR from scripts/demo-sane).
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/build_info.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/desktop_user.h"
#include "tests/app/page_server.h"
#include "tests/fakes/browser_process.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/headless_chromium.h"
#include "tests/fakes/headless_firefox.h"

#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

namespace mscan::testing {
namespace {

using namespace std::chrono_literals;

const std::string name = "MERIVANTIS Scan for Mac";
const std::string agreementTitle = name + " " + std::string(BuildInfo::version);
const std::string testScanner = "Noname frontend-tester";
// A window or a log line that a step waits for; the steps themselves take well under a second.
constexpr auto stepLimit = 20s;

// The accounting page's part in a scan: the scanners, a scan with the test scanner, three pages
// taken with "/next", each decoded as an image by the browser. It posts one line per fact back to
// the server it came from.
const std::string scanningPage = R"(<html><body><script>
const agent = 'https://localhost:10111';
const lines = [];
const report = () => fetch('/result', {method: 'POST', body: lines.join('\n')});
(async () => {
  try {
    const list = await (await fetch(agent + '/devicelist')).json();
    const tester = list.find(scanner => scanner[1] === 'Noname frontend-tester');
    lines.push('scanners ' + list.map(scanner => scanner[1]).join(', '));
    if (!tester) throw new Error('no test scanner');
    lines.push('scan ' + await (await fetch(agent + '/scan?source=' + tester[0] +
                                              '&format=jpg&pixeltype=2&resolution=150')).text());
    for (let taken = 0; taken < 3; ++taken) {
      const answer = await (await fetch(agent + '/next')).text();
      if (answer === '0') { lines.push('ended'); break; }
      const bytes = Uint8Array.from(atob(JSON.parse(answer)), c => c.charCodeAt(0));
      const picture = await createImageBitmap(new Blob([bytes], {type: 'image/jpeg'}));
      lines.push('page ' + bytes.length + ' ' + picture.width + 'x' + picture.height);
    }
  } catch (e) {
    lines.push('failed ' + e);
  }
  await report();
})();
</script></body></html>)";

// Another page, which the user refuses: an <img> of "/scan" (no Origin, Sec-Fetch-Site cross-site),
// the scanners, a scan, and then "/next" again and again for 15 s, while the allowed page scans.
// A request refused reaches the page as a failed fetch: it is not told why.
const std::string refusedPage = R"(<html><body>
<img src="https://localhost:10111/scan?source=0&format=jpg&pixeltype=2&resolution=150">
<script>
const agent = 'https://localhost:10111';
const lines = [];
const tried = async path => {
  try { const answer = await fetch(agent + path); return answer.status + ' ' + await answer.text(); }
  catch (e) { return 'refused'; }
};
(async () => {
  lines.push('devicelist ' + await tried('/devicelist'));
  lines.push('scan ' + await tried('/scan?source=0&format=jpg&pixeltype=2&resolution=150'));
  let taken = 0;
  for (const until = Date.now() + 15000; Date.now() < until;) {
    if (await tried('/next') !== 'refused') ++taken;
    await new Promise(done => setTimeout(done, 100));
  }
  lines.push('next taken ' + taken);
  await fetch('/result', {method: 'POST', body: lines.join('\n')});
})();
</script></body></html>)";

const std::string statusPage = R"(<html><body><script>
fetch('https://localhost:10111/status').then(r => r.text())
  .then(t => fetch('/result', {method: 'POST', body: 'status ' + t}))
  .catch(e => fetch('/result', {method: 'POST', body: 'failed ' + e}));
</script></body></html>)";

// The trust step's lines: the question, and a failure to store the CA.
const std::string asking =
    "Сертификатът за връзка с браузъра не е доверен на този компютър - питане за добавяне.";
const std::string notStored = "Отметката \"доверено\" не е сложена, код ";

class Newcomer : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {chromium, firefox, DesktopUser::xdotool}) {
            if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
        }
        if (!user_.connected()) GTEST_SKIP() << "no X display";
        // What scripts/run --demo exports, written by the script it uses.
        auto sane = process::run(MSCAN_SOURCE_DIR "/scripts/demo-sane", {});
        ASSERT_EQ(sane.exitStatus, 0) << sane.output;
        setenv("SANE_CONFIG_DIR", text::trimWhitespaceAndNewlines(sane.output).c_str(), 1);
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& line : messages())
            std::cerr << "log: " << line << "\n";
        for (const auto& window : user_.screen().windows())
            std::cerr << "window " << window.id << ": " << window.title << "\n";
        if (auto said = testFile::text(home_.root() / "chromium.out"))
            std::cerr << "chromium: " << *said << "\n";
    }

    std::filesystem::path dataDir() const { return home_.root() / "data" / name; }
    std::vector<std::string> messages() const { return logMessages(dataDir() / "log" / "scan.log"); }
    bool logHas(const std::string& message) const {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    int count(const std::string& prefix) const {
        auto all = messages();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    bool waitForLog(const std::string& message) {
        return eventually([&] { return logHas(message); }, stepLimit);
    }
    // A picture of the whole screen, into MSCAN_SCREENSHOTS where it is set, for a person to look at.
    void picture(const std::string& what) {
        const char* folder = getenv("MSCAN_SCREENSHOTS");
        const auto file =
            std::filesystem::path(folder ? folder : home_.root().c_str()) / ("newcomer-" + what + ".png");
        EXPECT_TRUE(ShownWindows::screenshot(file)) << file;
        std::cout << "screenshot: " << file.string() << "\n";
    }

    AgentHome home_{AgentHome::Visit::first};
    DesktopUser user_;
};

TEST_F(Newcomer, FromAFreshHomeThroughTheDialogsToAScanInChromium) {
    const std::filesystem::path bundle =
        std::filesystem::path(MSCAN_PROD_BUNDLE_EXE).parent_path().parent_path().parent_path();
    const std::filesystem::path home = home_.root() / "home";
    const std::filesystem::path firefoxProfile = home / "firefox-profile";
    ASSERT_EQ(makeFirefoxProfile(home, "default", firefoxProfile), "");
    AgentProcess agent(MSCAN_PROD_BUNDLE_EXE, {});
    ASSERT_TRUE(agent.started());

    // The move offer: "Не сега" is its Escape button.
    auto offer = user_.waitForWindow(name, {}, stepLimit);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(logHas("Програмата не е в Applications: " + bundle.string() + "."));
    picture("1-move-offer");
    ASSERT_TRUE(user_.type(*offer, {"Escape"}));
    ASSERT_TRUE(waitForLog("Преместването в Applications - отказано."));

    // The agreement: the text has the keyboard first; Tab reaches the box, Space ticks it and
    // Return presses "Продължи", which the tick has enabled.
    auto agreement = user_.waitForWindow(agreementTitle, {}, stepLimit);
    ASSERT_TRUE(agreement);
    ASSERT_TRUE(user_.type(*agreement, {"Tab", "space"}));
    picture("2-agreement");
    ASSERT_TRUE(user_.type(*agreement, {"Return"}));
    ASSERT_TRUE(waitForLog("Прието споразумение, версия 1."));
    ASSERT_TRUE(waitForLog("HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1)."));

    // The main window, then the trust question over it: "Продължи" is the default button.
    ASSERT_TRUE(
        waitForLog("Сертификатът за връзка с браузъра не е доверен на този компютър - питане за добавяне."));
    std::vector<xcb_window_t> shown;
    ASSERT_TRUE(user_.waitUntil([&] { return (shown = user_.titled(name)).size() == 2; }, stepLimit));
    const xcb_window_t mainWindow = shown[0];
    const xcb_window_t question = shown[1];
    picture("3-trust-question");
    ASSERT_TRUE(user_.type(question, {"Return"}));
    // The browsers' databases take the CA as this user. The machine's store needs an
    // administrator, whom no one asks here: pkexec finds no polkit to ask, and the agent says that
    // the browsers will reach it and only the other programs will not. Where pkexec is granted
    // (root on a machine with polkit), the private copy of the store takes it and nothing is said.
    const std::string everywhere = "Сертификатът е доверен за целия компютър.";
    const std::string browsersOnly = "Сертификатът е доверен в браузърите, но не и в системното хранилище.";
    ASSERT_TRUE(eventually(
        [&] {
            return logHas("Сертификатът още не е доверен.") || logHas(everywhere) || logHas(browsersOnly);
        },
        stepLimit));
    EXPECT_FALSE(logHas("Сертификатът още не е доверен."));
    if (!logHas(everywhere)) {
        auto told = user_.waitForWindow(name, {mainWindow, question}, stepLimit);
        ASSERT_TRUE(told);
        picture("4-trust-browsers-only");
        ASSERT_TRUE(user_.type(*told, {"Return"}));
        ASSERT_TRUE(user_.waitUntilGone(*told, stepLimit));
    }
    auto said = messages();
    auto failure = std::find_if(said.begin(), said.end(),
                                [](const std::string& line) { return line.rfind(notStored, 0) == 0; });
    if (failure != said.end()) std::cout << "trust step: " << *failure << "\n";
    // Where Chromium on Linux looks: the user's NSS database, made by the trust step in this home.
    EXPECT_TRUE(std::filesystem::exists(home / ".pki" / "nssdb" / "cert9.db"));

    // The scanners' list as the window built it may predate the search: "Обнови списъка" (after
    // the list, Tab) fills it again, and Space on the list (Shift+Tab back) opens it.
    const auto before = user_.shownIds();
    ASSERT_TRUE(waitForLog("Скенер намерен: " + testScanner + " (virtual)."));
    ASSERT_TRUE(user_.type(mainWindow, {"Tab", "space", "shift+Tab", "space"}));
    auto list = user_.waitForWindow(name, before, stepLimit);
    ASSERT_TRUE(list) << "the scanner list did not open";
    picture("5-main-window-scanners");
    // The second entry, after "Автоматично (всички скенери)", is the test scanner.
    ASSERT_TRUE(user_.type(*list, {"Down", "Return"}));
    ASSERT_TRUE(waitForLog("Избран скенер: " + testScanner + "."));

    // The refused page first: "Откажи" (Escape) to its question.
    PageServer otherPage(refusedPage);
    const std::string otherOrigin = otherPage.url().substr(0, otherPage.url().size() - 1);
    auto otherArguments = headlessChromiumArguments(home_.root() / "chromium-other");
    otherArguments.push_back(otherPage.url());
    const auto beforeOther = user_.shownIds();
    BrowserProcess otherBrowser(chromium, otherArguments, home, home_.root() / "chromium-other.out");
    ASSERT_TRUE(otherBrowser.started());
    auto otherQuestion = user_.waitForWindow(name, beforeOther, stepLimit);
    ASSERT_TRUE(otherQuestion) << "the other page was not asked about";
    ASSERT_TRUE(
        waitForLog("Въпрос към потребителя: страницата " + otherOrigin + " иска да използва скенерите."));
    ASSERT_TRUE(user_.type(*otherQuestion, {"Escape"}));
    ASSERT_TRUE(waitForLog("Страницата " + otherOrigin + " няма достъп до скенерите."));
    EXPECT_TRUE(user_.waitUntilGone(*otherQuestion, stepLimit));

    PageServer page(scanningPage);
    auto arguments = headlessChromiumArguments(home_.root() / "chromium");
    arguments.push_back(page.url());
    BrowserProcess browser(chromium, arguments, home, home_.root() / "chromium.out");
    ASSERT_TRUE(browser.started());
    // The page's first "/devicelist" asks the user, above the main window; "Откажи" is the default,
    // so Tab goes to "Позволи" and Space presses it.
    const std::string origin = page.url().substr(0, page.url().size() - 1);
    const auto beforeQuestion = user_.shownIds();
    auto pageQuestion = user_.waitForWindow(name, beforeQuestion, stepLimit);
    ASSERT_TRUE(pageQuestion) << "the page was not asked about";
    ASSERT_TRUE(waitForLog("Въпрос към потребителя: страницата " + origin + " иска да използва скенерите."));
    picture("6-page-question");
    ASSERT_TRUE(user_.type(*pageQuestion, {"Tab", "space"}));
    ASSERT_TRUE(waitForLog("Страницата " + origin + " може да използва скенерите."));
    EXPECT_TRUE(user_.waitUntilGone(*pageQuestion, stepLimit));
    auto result = page.posted(40s);
    ASSERT_TRUE(result) << "the page posted nothing";
    std::cout << "page:\n" << *result << "\n";
    auto lines = text::split(*result, "\n", true);
    ASSERT_EQ(lines.size(), 5u) << *result;
    EXPECT_EQ(lines[0], "scanners " + testScanner);
    EXPECT_EQ(lines[1], "scan ok");
    for (std::size_t i = 2; i < lines.size(); ++i) {
        // The feeder's A4 at 150 dpi, as SANE's test backend rounds it: 1240 by 1753 dots.
        EXPECT_EQ(lines[i].rfind("page ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(" 1240x1753"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(logHas("GET /scan format=jpg&pixeltype=2&resolution=150&source=0"));

    // The refused page was asked about once, started no scan (its <img> neither), and took none of
    // the allowed page's pages while they came.
    auto otherResult = otherPage.posted(40s);
    ASSERT_TRUE(otherResult) << "the other page posted nothing";
    EXPECT_EQ(*otherResult, "devicelist refused\nscan refused\nnext taken 0");
    EXPECT_TRUE(logHas("Отказана заявка от Sec-Fetch-Site: cross-site"));
    EXPECT_EQ(count("GET /scan "), 1);
    EXPECT_EQ(count("Въпрос към потребителя: "), 2);
    const auto logged = messages();
    const auto scanAt =
        std::find(logged.begin(), logged.end(), "GET /scan format=jpg&pixeltype=2&resolution=150&source=0");
    const auto thirdAt = std::find_if(scanAt, logged.end(), [](const std::string& line) {
        return line.rfind("Страница 3 е дадена", 0) == 0;
    });
    EXPECT_GT(std::count(scanAt, thirdAt, "Отказана заявка от " + otherOrigin), 0)
        << "the other page did not ask for pages while the scan ran";
    // One line per origin, in the order of the origins' text.
    auto kept = text::split(testFile::text(dataDir() / "origins.txt").value_or(""), "\n", true);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"allowed=" + origin, "refused=" + otherOrigin}));

    // Firefox, on the profile it had made before the program came.
    PageServer statusOnly(statusPage);
    BrowserProcess firefoxBrowser(firefox, headlessFirefoxArguments(firefoxProfile, statusOnly.url()), home,
                                  home_.root() / "firefox.out");
    ASSERT_TRUE(firefoxBrowser.started());
    EXPECT_EQ(statusOnly.posted(40s).value_or("nothing"), "status " + std::string(BuildInfo::buildDate));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
    EXPECT_EQ(messages().back(), "Край.");
    const int failures = count(notStored);

    // The next starts, as from the menu: the trust step runs after the start-up, before the agent
    // answers a second start by opening its main window; a question would have been logged by then.
    for (int start = 2; start <= 3; ++start) {
        AgentProcess again(MSCAN_PROD_BUNDLE_EXE, {"/tray"});
        ASSERT_TRUE(again.started());
        // The bundle is still where the newcomer left it, so the move is offered again.
        auto offerAgain = user_.waitForWindow(name, {}, stepLimit);
        ASSERT_TRUE(offerAgain);
        ASSERT_TRUE(user_.type(*offerAgain, {"Escape"}));
        ASSERT_TRUE(
            eventually([&] { return count("HTTPS сървърът слуша на порт 10111") == start; }, stepLimit));
        AgentProcess second(MSCAN_PROD_BUNDLE_EXE, {});
        ASSERT_EQ(second.waitExit(stepLimit), 0);
        ASSERT_TRUE(user_.waitUntil([&] { return user_.titled(name).size() == 1; }, stepLimit))
            << "start " << start;
        picture(std::to_string(start + 5) + "-start-" + std::to_string(start));
        EXPECT_EQ(count(asking), 1) << "start " << start;
        // The page's answer was kept: its origin is served at once, and asked about no more.
        auto listed =
            process::run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                           (dataDir() / "tls" / "ca.pem").string(), "-H", "Origin: " + origin,
                                           "https://localhost:10111/devicelist"});
        EXPECT_EQ(listed.output, "200") << "start " << start;
        EXPECT_EQ(count("Въпрос към потребителя: "), 2) << "start " << start;
        EXPECT_EQ(count(notStored), failures) << "start " << start;
        EXPECT_EQ(user_.titled(name).size(), 1u) << "start " << start;
        again.signal(SIGTERM);
        EXPECT_EQ(again.waitExit(20s), 0);
    }
}

} // namespace
} // namespace mscan::testing
