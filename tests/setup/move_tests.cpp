// The offer to move the program into an Applications folder, on real folders of a temporary home.

#include "core/app_info.h"
#include "setup/setup.h"
#include "tests/setup/setup_fixture.h"

#include <gmock/gmock.h>
#include <sys/xattr.h>

namespace mscan::testing {
namespace {

using ::testing::ElementsAre;

// The bundle keeps this folder name when it moves, so the tests find it again by joining the name
// to the Applications folder they expect. The questions and alerts show it without ".app".
const std::string bundleName = "MERIVANTIS Scan for Mac TEST.app";
// Compared whole with the alert that is shown, so a change of the wording in the setup code has to
// be made here too.
const std::string question = "Да се премести ли MERIVANTIS Scan for Mac TEST в папка Applications?";
const std::string questionInfo =
    "Там тя се обновява сама. Оттук сканирането работи, но програмата няма да се обновява.";
// Expected in two cases: when the move failed, and when the real place of the bundle is not known.
// In both the user has to move it by hand.
const std::string failedInfo =
    "Затворете я, преместете я в Applications с файловия мениджър и я отворете оттам.";

// Adds to the fixture the check that a bundle came through a move whole. It relies on exactly what
// makeBundle() writes, so the two have to change together.
class MoveToApplications : public SetupFixture {
protected:
    // Every path below `root`, for handing them to an unprivileged child.
    static std::vector<fs::path> everythingIn(const fs::path& root) {
        // The iterator gives what lies below the root but not the root itself, so that is put in
        // first.
        std::vector<fs::path> paths{root};
        for (const auto& entry : fs::recursive_directory_iterator(root))
            paths.push_back(entry.path());
        return paths;
    }

    // The bundle as it was made: the same files, modes and link.
    static void expectWholeBundle(const fs::path& at) {
        EXPECT_EQ(scratch::readFile(at / "Contents/Resources/license.txt"), "лиценз\n");
        EXPECT_EQ(fs::status(at / "Contents/Resources/license.txt").permissions(), fs::perms(0444));
        EXPECT_EQ(fs::status(at / "Contents/MacOS/merivantis-scan").permissions(), fs::perms(0755));
        // In a helper an ASSERT leaves just the helper: the calling test goes on, but is marked as
        // failed. It guards the next line, as read_symlink() throws on what is not a link.
        ASSERT_TRUE(fs::is_symlink(at / "Contents/license-link"));
        // The target is compared as stored, still relative. A link rewritten to an absolute path
        // would point back into the old place after a move.
        EXPECT_EQ(fs::read_symlink(at / "Contents/license-link"), "Resources/license.txt");
    }
};

struct PrefixCase {
    // Becomes the end of the test's name, so it has to be unique among the cases and made of
    // letters and digits.
    std::string name;
    // The temporary home does not exist yet when the cases are listed, so "~" stands for it until
    // the test runs.
    std::string bundle; // "~" is the home folder
    bool asked;
    friend void PrintTo(const PrefixCase& c, std::ostream* out) { *out << c.bundle; }
};

class InApplications : public MoveToApplications, public ::testing::WithParamInterface<PrefixCase> {};

// Only a folder called exactly Applications counts, at any depth below it.
TEST_P(InApplications, AsksOnlyOutsideAnApplicationsFolder) {
    std::string bundle = GetParam().bundle;
    // "~/Downloads/X" becomes the home path followed by "/Downloads/X": substr(1) drops the "~"
    // and keeps the slash.
    if (bundle[0] == '~') bundle = home.string() + bundle.substr(1);
    Setup::Places places;
    // The test creates nothing at these paths; the decision whether to ask is checked on the paths
    // alone.
    places.bundle = bundle;
    places.executable = places.bundle / "Contents/MacOS/merivantis-scan";
    places.home = home;
    // An answer is the index of the pressed button: 0 is "Премести", 1 is "Не сега". Where no
    // question is expected, it stays unused.
    alerts.answers = {1};

    EXPECT_FALSE(Setup::offerMoveToApplications(*log, alerts, places));

    if (GetParam().asked) {
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].message, question);
        EXPECT_EQ(alerts.shown[0].info, questionInfo);
        EXPECT_THAT(alerts.shown[0].buttons, ElementsAre("Премести", "Не сега"));
        EXPECT_FALSE(alerts.shown[0].warning);
        EXPECT_THAT(logged(), ElementsAre("Програмата не е в Applications: " + bundle + ".",
                                          "Преместването в Applications - отказано."));
    } else {
        EXPECT_TRUE(alerts.shown.empty());
        EXPECT_TRUE(logged().empty());
    }
}

// The two similar names matter most: "/ApplicationsOld/..." begins with the characters
// "/Applications", so a plain comparison of prefixes would take it for the real folder and not
// ask.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, InApplications,
    ::testing::Values(PrefixCase{"MachineWide", "/Applications/" + bundleName, false},
                      PrefixCase{"MachineWideSubfolder", "/Applications/Tools/" + bundleName, false},
                      PrefixCase{"Users", "~/Applications/" + bundleName, false},
                      PrefixCase{"UsersSubfolder", "~/Applications/Tools/" + bundleName, false},
                      PrefixCase{"SimilarName", "/ApplicationsOld/" + bundleName, true},
                      PrefixCase{"UsersSimilarName", "~/Applications Old/" + bundleName, true},
                      PrefixCase{"Downloads", "~/Downloads/" + bundleName, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(MoveToApplications, DecliningLeavesEverythingAsItWas) {
    auto places = makeBundle(home / "Downloads" / bundleName);
    // One answer for each of the two offers below; a refusal is not remembered between them.
    alerts.answers = {1, 1};
    EXPECT_FALSE(Setup::offerMoveToApplications(*log, alerts, places));
    expectWholeBundle(places.bundle);
    // Neither possible destination may be created before the user has agreed.
    EXPECT_FALSE(fs::exists(dir / "Applications"));
    EXPECT_FALSE(fs::exists(home / "Applications"));
    // The next start asks again.
    EXPECT_FALSE(Setup::offerMoveToApplications(*log, alerts, places));
    EXPECT_EQ(alerts.shown.size(), 2u);
}

TEST_F(MoveToApplications, MovesTheBundleAndStartsItThereWithMoved) {
    auto places = makeBundle(home / "Downloads" / bundleName);
    // With the machine-wide folder present and writable the bundle goes there, not to
    // ~/Applications.
    fs::create_directories(places.applications);
    // The browser's marks of a download, where the file system keeps them.
    const fs::path marked = places.bundle / "Contents/Info.plist";
    // Nine bytes, the value without its closing zero. Some file systems refuse such attributes;
    // then the check further down is skipped and the rest of the test still counts.
    const bool marks = ::setxattr(marked.c_str(), "user.xdg.origin.url", "https://x", 9, 0) == 0;
    alerts.answers = {0};

    EXPECT_TRUE(Setup::offerMoveToApplications(*log, alerts, places));

    const fs::path destination = dir / "Applications" / bundleName;
    EXPECT_FALSE(fs::exists(places.bundle));
    expectWholeBundle(destination);
    if (marks) {
        // With no buffer and size 0 the call returns the length of the value, 9 if the mark had
        // come along, and -1 when there is none.
        EXPECT_LT(
            ::getxattr((destination / "Contents/Info.plist").c_str(), "user.xdg.origin.url", nullptr, 0), 0);
    }
    // The script writes its own path and then each argument on a line of its own, so two lines
    // mean exactly one argument, "/moved".
    EXPECT_THAT(startedWith(),
                ElementsAre((destination / "Contents/MacOS/merivantis-scan").string(), "/moved"));
    EXPECT_THAT(logged(), ElementsAre("Програмата не е в Applications: " + places.bundle.string() + ".",
                                      "Преместена в " + destination.string() + "."));
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(MoveToApplications, AnOlderBundleThereGoesToTheTrashFirst) {
    const fs::path destination = dir / "Applications" / bundleName;
    fs::create_directories(destination / "Contents");
    // A file the new bundle does not have: were the new one merely copied over the old, it would
    // still be there afterwards.
    scratch::writeFile(destination / "Contents/old-version", "1");
    auto places = makeBundle(home / "Downloads" / bundleName);
    alerts.answers = {0};

    EXPECT_TRUE(Setup::offerMoveToApplications(*log, alerts, places));

    expectWholeBundle(destination);
    EXPECT_FALSE(fs::exists(destination / "Contents/old-version"));
    EXPECT_EQ(scratch::readFile(trashed(bundleName) / "Contents/old-version"), "1");
    EXPECT_THAT(scratch::readFile(trashInfo(bundleName)), ::testing::HasSubstr("[Trash Info]\nPath="));
    EXPECT_THAT(startedWith(),
                ElementsAre((destination / "Contents/MacOS/merivantis-scan").string(), "/moved"));
    EXPECT_THAT(logged(), ElementsAre("Програмата не е в Applications: " + places.bundle.string() + ".",
                                      "Заварен пакет в " + destination.string() + " - в кошчето.",
                                      "Преместена в " + destination.string() + "."));
}

// The user may write neither to the machine's Applications folder nor to the folder the bundle
// came in (a disk image, say): a copy goes to ~/Applications, made for the occasion, and the
// original stays.
TEST_F(MoveToApplications, ReadOnlyPlacesGiveACopyInTheUsersApplications) {
    auto places = makeBundle(home / "Volume" / bundleName);
    fs::create_directories(places.applications);
    // Listed while everything is still in place and readable. The machine-wide folder lies outside
    // the home folder and so is not in the list.
    auto owned = everythingIn(home);
    ::chmod(places.applications.c_str(), 0555);
    ::chmod((home / "Volume").c_str(), 0555);
    // The bundle's own folder is read-only too. The copy must end with the same mode, yet an
    // ordinary user can fill it only while it is still writable, so the mode has to come last.
    fs::permissions(places.bundle, fs::perms(0555));

    // Root is not held back by permission bits, so the offer runs in an unprivileged child, with a
    // log of its own inside the home folder. The result comes back as a number, 1 for moved.
    int result = scratch::asUnprivileged(owned, [&] {
        Log childLog(home / "log");
        FakeAlerts childAlerts;
        bool moved = Setup::offerMoveToApplications(childLog, childAlerts, places);
        return moved ? 1 : 0;
    });
    ASSERT_EQ(result, 1);

    const fs::path destination = home / "Applications" / bundleName;
    expectWholeBundle(destination);
    EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0555));
    expectWholeBundle(places.bundle);
    // The attempt at the folder that cannot be written leaves nothing behind in it.
    EXPECT_TRUE(fs::is_empty(places.applications));
    EXPECT_THAT(startedWith(),
                ElementsAre((destination / "Contents/MacOS/merivantis-scan").string(), "/moved"));
    EXPECT_THAT(logMessages(home / "log/scan.log"),
                ElementsAre("Програмата не е в Applications: " + places.bundle.string() + ".",
                            "Преместена в " + destination.string() + "."));
}

// A bundle on another file system (a memory disk here) cannot be renamed into place: it is copied
// whole and the original removed, as a move between disks is.
TEST_F(MoveToApplications, AcrossFileSystemsTheBundleIsMovedWhole) {
    // mkdtemp() replaces the X's in the string itself, so this cannot be a constant.
    std::string pattern = "/dev/shm/mscan-test-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern.data())) GTEST_SKIP() << "no /dev/shm";
    const fs::path other = pattern;
    // Removes the folder however the test ends, by a skip or a failed ASSERT too. The error code
    // keeps remove_all() from throwing out of a destructor.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{other};
    struct stat a {
    }, b{};
    // Equal device numbers mean one file system, where a plain rename would do and the copying
    // would go untested.
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
    auto places = makeBundle(other / bundleName);
    places.home = home;
    places.applications = dir / "Applications";
    fs::create_directories(places.applications);
    alerts.answers = {0};

    EXPECT_TRUE(Setup::offerMoveToApplications(*log, alerts, places));

    const fs::path destination = places.applications / bundleName;
    expectWholeBundle(destination);
    EXPECT_FALSE(fs::exists(places.bundle));
    EXPECT_THAT(scratch::namesIn(places.applications), ElementsAre(bundleName)); // no staging folder left
    EXPECT_THAT(startedWith(),
                ElementsAre((destination / "Contents/MacOS/merivantis-scan").string(), "/moved"));
}

TEST_F(MoveToApplications, AFailureIsShownAndTheBundleStays) {
    auto places = makeBundle(home / "Downloads" / bundleName);
    // A plain file under the folder's name makes the move fail after the user has agreed.
    scratch::writeFile(dir / "Applications", "a file where the folder should be");
    alerts.answers = {0};

    EXPECT_FALSE(Setup::offerMoveToApplications(*log, alerts, places));

    expectWholeBundle(places.bundle);
    // The question comes first, then the failure.
    ASSERT_EQ(alerts.shown.size(), 2u);
    // rfind() with position 0 looks at the start alone, so this means "begins with"; the reason
    // that follows is left open.
    EXPECT_EQ(alerts.shown[1].message.rfind("Програмата не можа да се премести в папка Applications: ", 0),
              0u);
    EXPECT_EQ(alerts.shown[1].info, failedInfo);
    EXPECT_THAT(alerts.shown[1].buttons, ElementsAre("OK"));
    EXPECT_TRUE(alerts.shown[1].warning);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("ГРЕШКА преместване в Applications: ", 0), 0u) << lines[1];
}

TEST_F(MoveToApplications, ACopyThatCannotStartIsStillMoved) {
    auto places = makeBundle(home / "Downloads" / bundleName);
    // Without an execute bit the program cannot be started, not even by root, while the files can
    // still be moved.
    fs::permissions(places.executable, fs::perms(0644));
    alerts.answers = {0};

    // The result tells whether the bundle was moved, not whether the new copy opened; a failed
    // start is told to the user in a second alert, which is no warning.
    EXPECT_TRUE(Setup::offerMoveToApplications(*log, alerts, places));

    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(
        alerts.shown[1].message,
        "MERIVANTIS Scan for Mac TEST е преместена в папка Applications, но не можа да се отвори оттам.");
    EXPECT_EQ(alerts.shown[1].info, "Отворете я от папка Applications.");
    EXPECT_FALSE(alerts.shown[1].warning);
    EXPECT_EQ(logged().back(), "Новото място не можа да се отвори.");
}

TEST_F(MoveToApplications, ATranslocatedCopyHasNoRealPlace) {
    Setup::Places places;
    // The path is just text here. "AppTranslocation" in it marks a copy run from a temporary
    // place, so there is no original to move and the user gets advice instead of a question.
    places.bundle = "/private/var/folders/AppTranslocation/1234/d/" + bundleName;
    places.executable = places.bundle / "Contents/MacOS/merivantis-scan";
    places.home = home;

    EXPECT_FALSE(Setup::offerMoveToApplications(*log, alerts, places));

    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "MERIVANTIS Scan for Mac TEST трябва да е в папка Applications, за да "
                                       "тръгва сама с компютъра и да се обновява.");
    EXPECT_EQ(alerts.shown[0].info, failedInfo);
    EXPECT_FALSE(alerts.shown[0].warning);
    EXPECT_THAT(logged(), ElementsAre("Програмата не е в Applications, а истинското ѝ място не се откри: " +
                                      places.bundle.string() + "."));
}

// The home folder reached through a link: the bundle is already in ~/Applications, and must not
// be offered a move onto itself (which would send it to the Trash).
TEST_F(MoveToApplications, AlreadyThereUnderAnotherName) {
    auto places = makeBundle(home / "Applications" / bundleName);
    fs::create_directory_symlink(home, dir / "linked-home");
    // The bundle's path goes through "home" and this one through "linked-home": as text they share
    // no Applications folder, though on disk it is the same one.
    places.home = dir / "linked-home"; // HOME as the session set it; the bundle's path is the real one
    // A folder that does not exist, so that the match can come from the home folder and not from
    // the machine-wide one.
    places.applications = dir / "none";

    EXPECT_FALSE(Setup::offerMoveToApplications(*log, alerts, places));
    EXPECT_TRUE(alerts.shown.empty());
    expectWholeBundle(home / "Applications" / bundleName);
}

} // namespace
} // namespace mscan::testing
