// The release check against a real HTTPS server on loopback: every way it ends, what it asks the
// server for, and what it leaves in the log.

#include "base/files.h"
#include "base/text.h"
#include "core/build_info.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/folder_wake_up.h"
#include "tests/fakes/in_place.h"
#include "tests/update/updater_fixture.h"
#include "update/bad_versions.h"
#include "update/digest.h"

#include <gmock/gmock.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The answer for many different failures: a refused certificate, a status other than 200, a wait
// that ran out, or a body over its limit. Where the stage matters, the tests therefore also count
// the requests for the archive.
const std::string noConnection = "Няма връзка със сървъра. Опитайте по-късно.";
const std::string nothingOnServer = "В момента няма нова версия на сървъра. Опитайте по-късно.";
const std::string badSignature = "Новата версия не е приета: подписът не е верен.";
// What the installation answers for a bundle outside "Applications": every check before it passed.
std::string notInApplications(const std::string& version) {
    return "Има нова версия " + version +
           ", но програмата не е в папка \"Applications\" и не може да се обнови сама. Преместете я там и я "
           "отворете отново.";
}

// Every test starts with a valid release 1.0.1 on the server and then spoils one part of it, or of
// the way to it, so the answer can be traced to that part.
class Check : public testing::UpdaterFixture {
protected:
    Check() { publish("1.0.1"); }
    std::string description() { return scratch::readFile(root() / "version.txt"); }
    std::vector<std::string> lines() { return text::split(description(), "\n", true); }
    // The signed text is the tag, the version and the digest joined by "|". A changed version or
    // digest therefore needs a new signature, or the test ends at badSignature instead of the step
    // it is about.
    std::string sign(const std::string& version, const std::string& sha) {
        return testing::opensslSign(key_, dir_.path(),
                                    std::string(BuildInfo::releaseSigningTag) + "|" + version + "|" + sha);
    }
    // Each call makes a new updater for a bundle in Downloads. A good release then goes through
    // download and verification and stops at notInApplications(), with nothing installed, which
    // makes that answer the tests' sign of success.
    std::string check(UpdaterTimings timings = {}) {
        return makeUpdater(home() / "Downloads" / "Scan.app", timings)->check(true);
    }
    std::string logText() { return scratch::readFile(log_.file()); }
};

TEST_F(Check, AVerifiedReleaseReachesTheInstallationAndTheRequestsSayWhoAsks) {
    EXPECT_EQ(check(), notInApplications("1.0.1"));
    auto requests = server_->requests();
    // Stops the test here when the count differs, since the loop below indexes both requests.
    // Their order is part of the check: the description first, then the archive.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& [request, file] :
         {std::pair{requests[0], "version.txt"}, {requests[1], "MerivantisScanMac.zip"}}) {
        EXPECT_THAT(request, ::testing::StartsWith("/files/" + std::string(file) + "?v=1.0.0&t="));
        EXPECT_THAT(request, ::testing::EndsWith("\tMerivantisScan/1.0.0 (Mac)"));
        // A recorded request is the path with its query, a tab and the user agent. The 3 skips
        // "&t=", and cutting at the tab leaves the time in seconds since 1970, which may differ
        // from now by a minute.
        auto t = request.substr(request.find("&t=") + 3);
        t = t.substr(0, t.find('\t'));
        EXPECT_NEAR(std::stoll(t),
                    std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
                    60);
    }
}

TEST_F(Check, BlankLinesSpacesCarriageReturnsAndAnUpperCaseDigestDoNotMatter) {
    auto l = lines();
    // Every line gets different white space around it, including a no-break space before the
    // version, and blank lines stand in between. The text after the signature shows that a fourth
    // line is ignored.
    scratch::writeFile(root() / "version.txt", "\r\n \u00a0" + l[0] + " \t\r\n\r\n  " +
                                                   text::uppercased(l[1]) + "\r\n\t" + l[2] +
                                                   "  \r\nwhatever follows\n");
    EXPECT_EQ(check(), notInApplications("1.0.1"));
}

TEST_F(Check, ADescriptionOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
    auto d = description();
    // Padding with line breaks changes only the size, because blank lines do not count. The same
    // valid release is thus accepted at the limit and refused one byte above it.
    scratch::writeFile(root() / "version.txt", d + std::string(Updater::descriptionLimit - d.size(), '\n'));
    EXPECT_EQ(check(), notInApplications("1.0.1"));
    scratch::writeFile(root() / "version.txt",
                       d + std::string(Updater::descriptionLimit + 1 - d.size(), '\n'));
    EXPECT_EQ(check(), noConnection);
    // The one request comes from the first check: the description that is too long ends the second
    // before the archive.
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 1u);
}

TEST_F(Check, EveryAnswerButA200IsNoConnectionAndNoRedirectIsFollowed) {
    for (const std::string mode : {"redirect301", "redirect302", "status404", "status500", "stream"}) {
        useMode(mode);
        EXPECT_EQ(check(), noConnection) << mode;
    }
    // The redirects pointed at a valid release: the server never saw it asked for.
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 0u);
    // The modes are served under other paths, so a request under /files/ could come only from a
    // followed redirect.
    for (const auto& request : server_->requests())
        EXPECT_THAT(request, Not(::testing::StartsWith("/files/")));
}

TEST_F(Check, OnlyAServerWithATrustedCertificateForItsNameOverHttpsIsAsked) {
    Preferences prefs(AppInfo::preferencesFile());
    // Same server and same certificate, reached by a name the certificate does not carry.
    prefs.set("updateURL", server_->url("files", "127.0.0.1")); // the certificate is for "localhost"
    EXPECT_EQ(check(), noConnection);
    // substr(5) drops "https" and keeps "://" and the rest, so only the scheme changes.
    prefs.set("updateURL", "http" + server_->url("files").substr(5));
    EXPECT_EQ(check(), noConnection);
    prefs.set("updateURL", "not a url");
    EXPECT_EQ(check(), noConnection);
    // A server the system's store does not know.
    prefs.set("updateURL", server_->url("files"));
    // Put together by hand so that the server's own certificate authority can be left out. The
    // address is valid again by now, which leaves the unknown authority as the reason for the
    // refusal.
    UpdaterPlaces places{key_.publicXml, home() / "Downloads" / "Scan.app", home(), {}};
    EXPECT_EQ(std::make_shared<Updater>(log_, loop_, pool_, host_, places)->check(true), noConnection);
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 0u);
}

// The test build verifies with the key pair of "updatePublicKey" where that is set, so a test can
// sign its own releases; without it the releases of any other key are refused.
TEST_F(Check, TheTestBuildTakesItsReleaseKeyFromThePreferences) {
    // Asks ofThisProcess() anew on each call, so a key just set in the preferences takes effect.
    // The bundle and the certificate authority are replaced to match the other tests, which leaves
    // the release key as the thing that varies.
    auto checkWithThisProcessKey = [&] {
        auto places = UpdaterPlaces::ofThisProcess();
        places.bundle = home() / "Downloads" / "Scan.app";
        places.caFile = server_->caFile();
        return std::make_shared<Updater>(log_, loop_, pool_, host_, places)->check(true);
    };
    Preferences prefs(AppInfo::preferencesFile());
    EXPECT_EQ(checkWithThisProcessKey(), badSignature);
    prefs.set("updatePublicKey", key_.publicXml);
    EXPECT_EQ(checkWithThisProcessKey(), notInApplications("1.0.1"));
    prefs.set("updatePublicKey", "");
    EXPECT_EQ(checkWithThisProcessKey(), badSignature);
    // Of the three checks only the one with the matching key got as far as the archive: a bad
    // signature ends a check before the download.
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 1u);
}

TEST_F(Check, AServerThatNeverAnswersIsNoConnectionOnceTheWaitIsOver) {
    useMode("silent");
    UpdaterTimings timings;
    // Long enough for a local connection, and far below the normal two minutes the test would
    // otherwise take.
    timings.wait = std::chrono::milliseconds(1500);
    EXPECT_EQ(check(timings), noConnection);
}

TEST_F(Check, DescriptionsThatAnnounceNothingNewAreAnsweredWithoutTheArchive) {
    auto l = lines();
    // The running version and the older one carry correct signatures, so their answer comes from
    // comparing versions and not from a refused key. The last case puts 1.0.2 above the signature
    // made for 1.0.1.
    struct Case {
        const char* what;
        std::string description, answer;
    } cases[] = {
        {"two lines", l[0] + "\n" + l[1] + "\n", nothingOnServer},
        {"no version", "1.x.0\n" + l[1] + "\n" + l[2] + "\n", nothingOnServer},
        {"empty", "", nothingOnServer},
        {"the running version", "1.0.0\n" + l[1] + "\n" + sign("1.0.0", l[1]) + "\n",
         "Няма нова версия. Вашата 1.0.0 е последната."},
        {"an older one", "0.9.9\n" + l[1] + "\n" + sign("0.9.9", l[1]) + "\n",
         "Няма нова версия. Вашата 1.0.0 е последната."},
        {"a version the key did not sign", "1.0.2\n" + l[1] + "\n" + l[2] + "\n", badSignature},
    };
    for (const auto& c : cases) {
        scratch::writeFile(root() / "version.txt", c.description);
        EXPECT_EQ(check(), c.answer) << c.what;
    }
    // One count after the loop covers all the cases, since the server's record grows through the
    // whole test.
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 0u);
    EXPECT_THAT(logText(), HasSubstr("Новата версия 1.0.2 не е приета: подписът не е верен."));
}

// Whatever stands in the list's place instead of it is an empty list, read without waiting on it.
TEST(BadVersions, ADamagedListIsEmpty) {
    scratch::TempDir data;
    ScopedEnvironment environment;
    // Must come before BadVersions::file() is asked for, so that the damaged lists are written to
    // the scratch folder and not to the user's own data.
    environment.set("XDG_DATA_HOME", data.path().string());
    for (auto what : inPlace::every) {
        inPlace::put(what, BadVersions::file());
        EXPECT_TRUE(BadVersions::all().empty()) << inPlace::caseName(what);
    }
}

TEST_F(Check, AVersionThatDidNotStartHereIsRefusedBeforeItsSignatureOrArchive) {
    BadVersions::add("1.0.3");
    BadVersions::add("1.0.1");
    EXPECT_EQ(BadVersions::all(), (std::vector<std::string>{"1.0.3", "1.0.1"}));
    // The list is plain text in the order of adding, one version to a line, with no line break
    // after the last.
    EXPECT_EQ(testFile::text(BadVersions::file()), "1.0.3\n1.0.1");
    auto l = lines();
    // "AAAA" is no valid signature, yet the answer speaks of the version that did not start. That
    // can only be so if the list is consulted before the signature, and the log below must not
    // mention a signature either.
    scratch::writeFile(root() / "version.txt", l[0] + "\n" + l[1] + "\nAAAA\n");
    EXPECT_EQ(check(), "Версия 1.0.1 не тръгна на този компютър. Изпратете данните от \"Диагностика\" на " +
                           std::string(AppInfo::supportAddress) + ".");
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 0u);
    EXPECT_THAT(logText(), Not(HasSubstr("подписът")));
}

TEST_F(Check, AnArchiveThatIsNotTheSignedOneIsStillUploading) {
    // The description stays as published and its signature still holds, so the digest of the
    // archive is what fails. An upload that is half done looks just like this, hence an answer
    // that asks to try later and not one about a bad signature.
    scratch::writeFile(root() / "MerivantisScanMac.zip", "half an archive");
    EXPECT_EQ(check(), "Новата версия още се качва на сървъра. Опитайте по-късно.");
}

TEST_F(Check, AnArchiveOverTheLimitIsNoConnectionAlsoWhenItNeverEnds) {
    // Signed over a digest the archive will never have: what matters is that the download stops.
    const std::string sha(64, 'a');
    scratch::writeFile(root() / "version.txt", "1.0.1\n" + sha + "\n" + sign("1.0.1", sha) + "\n");
    // One byte over the limit, with its full length known to the server.
    scratch::writeFile(root() / "MerivantisScanMac.zip", std::string(Updater::archiveLimit + 1, 'x'));
    EXPECT_EQ(check(), noConnection);
    // Without a length and without end: only the limit ends it (the wait is the full two minutes).
    scratch::writeFile(root() / "MerivantisScanMac.zip.mode", "stream");
    EXPECT_EQ(check(), noConnection);
    // One request from each check: both passed the signature and were ended by the download
    // itself.
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 2u);
}

TEST_F(Check, WhileAScanRunsTheReleaseIsDownloadedAndVerifiedButNotInstalled) {
    // Unlike check(), this puts the bundle in a folder named Applications, so the answer about the
    // wrong folder does not stand in the way of the one about the scan.
    auto updater = makeUpdater(dir_ / "Applications" / "Scan.app");
    updater->busy = [] { return true; };
    EXPECT_EQ(updater->check(true), "В момента се сканира. Опитайте отново, когато сканирането свърши.");
    // The archive was fetched although a scan runs, so being busy holds back the installation and
    // not the check.
    EXPECT_EQ(requestsFor("MerivantisScanMac.zip"), 1u);
}

TEST_F(Check, ASecondCheckWhileOneRunsAsksNothingAndLeavesTheFirstAlone) {
    useMode("silent");
    UpdaterTimings timings;
    // Has to outlast the second check, which must end while the first still waits, and yet stay
    // under the ten seconds given to the last runUntil().
    timings.wait = std::chrono::milliseconds(3000);
    auto updater = makeUpdater(home() / "Downloads" / "Scan.app", timings);
    // The condition below depends on a file that the server writes, which by itself gives the loop
    // no event. Watching the folder wakes the loop to test the condition again.
    testing::FolderWakeUp wake(loop_, dir_.path()); // the server's request log is there
    std::optional<std::string> first;
    // The callback writes to a local of this test, so the test must not end before it has been
    // called. The last runUntil() sees to that as well as to the answer.
    updater->checkInBackground(true, [&](std::string text) { first = text; });
    // The first check is in its download once the server has its request.
    ASSERT_TRUE(loop_.runUntil([&] { return requestsFor("version.txt") == 1; }, std::chrono::seconds(10)));
    std::optional<std::string> second;
    updater->checkInBackground(true, [&](std::string text) { second = text; });
    ASSERT_TRUE(loop_.runUntil([&] { return second.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*second, "Проверката вече тече.");
    // The refused check must neither end the first one nor answer in its place.
    EXPECT_FALSE(first);
    EXPECT_EQ(requestsFor("version.txt"), 1u);
    ASSERT_TRUE(loop_.runUntil([&] { return first.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*first, noConnection);
}

} // namespace
} // namespace mscan

namespace mscan {
namespace {

// Publishes nothing, unlike Check: a timed check asks for the description, finds none and ends, so
// counting those requests counts the firings.
class Timer : public testing::UpdaterFixture {};

TEST_F(Timer, StartClearsWhatAnUpdateLeftAndChecksAtTheTestBuildsIntervalAgainAndAgain) {
    const auto bundle = home() / "Applications" / "Scan.app";
    // Each leftover has a folder inside, so removing it takes a recursive delete and not just the
    // removal of an empty folder.
    fs::create_directories(bundle.string() + ".old/Contents");
    fs::create_directories(bundle.string() + ".new/Contents");
    // Read from the preferences in seconds, fractions allowed: at 0.2 three firings need well
    // under a second of the ten allowed below.
    Preferences(AppInfo::preferencesFile()).set("updateSeconds", "0.2");
    auto updater = makeUpdater(bundle);
    testing::FolderWakeUp wake(loop_, dir_.path());
    updater->start();
    // The loop has not run since start(), so the leftovers are removed within that call and not by
    // a later timer.
    EXPECT_FALSE(fs::exists(bundle.string() + ".old"));
    EXPECT_FALSE(fs::exists(bundle.string() + ".new"));
    // No release on the server: each firing asks for the description and ends there.
    EXPECT_TRUE(loop_.runUntil([&] { return requestsFor("version.txt") >= 3; }, std::chrono::seconds(10)));
}

TEST_F(Timer, TheTestBuildShortensTheWaitForTheNewVersionWithAPositiveUpdateReadySeconds) {
    const std::chrono::milliseconds configured = std::chrono::seconds(60);
    // With no preference set, the configured wait comes back unchanged.
    EXPECT_EQ(Updater::readyWait(configured), configured);
    Preferences prefs(AppInfo::preferencesFile());
    // "2.5" seconds become 2500 ms. Zero, a negative number and a word are no usable wait, and
    // each leaves the configured 60 seconds in force.
    for (const auto& [value, wait] : {std::pair{"2.5", std::chrono::milliseconds(2500)},
                                      {"0", configured},
                                      {"-1", configured},
                                      {"soon", configured}}) {
        prefs.set("updateReadySeconds", value);
        EXPECT_EQ(Updater::readyWait(configured), wait) << value;
    }
}

TEST_F(Timer, WithoutTheTestIntervalTheFirstCheckWaitsItsDelay) {
    UpdaterTimings timings;
    // Two very different times tell the delay from the interval: the first check is due after 300
    // ms, and the next not for another hour.
    timings.firstDelay = std::chrono::milliseconds(300);
    timings.interval = std::chrono::hours(1);
    auto updater = makeUpdater(home() / "Applications" / "Scan.app", timings);
    testing::FolderWakeUp wake(loop_, dir_.path());
    updater->start();
    EXPECT_TRUE(loop_.runUntil([&] { return requestsFor("version.txt") == 1; }, std::chrono::seconds(10)));
    // The condition is never true, so the loop runs for the full 500 ms. That is longer than the
    // first delay, so a timer wrongly repeating at that delay would show up as a second request.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(requestsFor("version.txt"), 1u);
}

} // namespace
} // namespace mscan
