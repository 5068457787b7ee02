// The entry in the desktop's application menu and its icons: what the desktop reads back from
// them, and when they are written.

#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "setup/setup.h"
#include "tests/fakes/in_place.h"
#include "tests/setup/desktop_exec.h"
#include "tests/setup/setup_fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace mscan::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string bundleName = "MERIVANTIS Scan for Mac TEST.app";

// A drawing the test can tell apart at every size (the real one is tested with the windows).
std::string drawing(int pixels) {
    return "png " + std::to_string(pixels);
}

// The entry's keys and values, as written (still escaped); a key that comes twice fails the test.
std::map<std::string, std::string> entryKeys(const std::string& entry) {
    std::map<std::string, std::string> keys;
    for (const auto& line : text::split(entry, "\n", true)) {
        auto at = line.find('=');
        if (at == std::string::npos) continue;
        EXPECT_TRUE(keys.emplace(line.substr(0, at), line.substr(at + 1)).second) << line;
    }
    return keys;
}

class MenuEntry : public SetupFixture {
protected:
    fs::path entryFile() const {
        return home / ".local/share/applications" / (AppInfo::bundleId() + ".desktop");
    }
    fs::path iconFile(int pixels) const {
        const std::string size = std::to_string(pixels);
        return home / ".local/share/icons/hicolor" / (size + "x" + size) / "apps" /
               (AppInfo::bundleId() + ".png");
    }
    // What update-desktop-database leaves behind in the folder it was run on.
    fs::path desktopCache() const { return home / ".local/share/applications/mimeinfo.cache"; }

    std::string written() const { return "Меню с програмите: записано (" + entryFile().string() + ")."; }
};

class MenuEntryPaths : public MenuEntry, public ::testing::WithParamInterface<PathCase> {};

// The menu starts exactly the bundle's executable, with no argument, whatever its path holds: the
// desktop's checker accepts the entry, and GLib's launcher (GNOME's) starts the same.
TEST_P(MenuEntryPaths, TheMenuStartsTheExecutable) {
    auto places = makeBundle(dir / GetParam().folder / bundleName);
    const std::string executable = places.executable.string();

    Setup::ensureMenuEntry(*log, drawing, places);

    ASSERT_TRUE(fs::exists(entryFile()));
    EXPECT_EQ(Setup::menuEntryFor(home), entryFile());
    EXPECT_EQ(fs::status(entryFile()).permissions(), fs::perms(0644));
    auto validated = process::run("/usr/bin/desktop-file-validate", {entryFile().string()});
    ASSERT_TRUE(validated.started) << validated.error;
    EXPECT_EQ(validated.exitStatus, 0) << validated.output;
    EXPECT_THAT(validated.output, ::testing::Not(HasSubstr("error:")));

    auto keys = entryKeys(scratch::readFile(entryFile()));
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "MERIVANTIS Scan for Mac TEST");
    EXPECT_EQ(keys["Comment"], "Скенерите на компютъра за страницата за сканиране на MERIVANTIS");
    EXPECT_EQ(keys["Icon"], "bg.oskerun.MerivantisScan.test");
    EXPECT_EQ(keys["Categories"], "Office;Scanning;");
    EXPECT_EQ(keys["StartupNotify"], "false");
    EXPECT_EQ(keys["StartupWMClass"], "bg.oskerun.MerivantisScan.test");
    EXPECT_EQ(keys.size(), 8u); // and no other
    auto arguments = parseExec(keys["Exec"]);
    ASSERT_TRUE(arguments) << keys["Exec"];
    EXPECT_THAT(*arguments, ElementsAre(executable));

    process::Options options;
    options.timeout = std::chrono::seconds(20);
    auto launched = process::run("/usr/bin/gio", {"launch", entryFile().string()}, options);
    ASSERT_TRUE(launched.started) << launched.error;
    ASSERT_EQ(launched.exitStatus, 0) << launched.output;
    EXPECT_THAT(startedWith(), ElementsAre(executable));

    for (int pixels : {48, 64, 128, 256}) {
        EXPECT_EQ(Setup::menuIconFor(home, pixels), iconFile(pixels));
        EXPECT_EQ(scratch::readFile(iconFile(pixels)), drawing(pixels));
    }
    EXPECT_TRUE(fs::exists(desktopCache()));
    EXPECT_THAT(logged(), ElementsAre(written()));
}

INSTANTIATE_TEST_SUITE_P(Paths, MenuEntryPaths,
                         ::testing::Values(PathCase{"Spaces", "my programs/two  spaces"},
                                           PathCase{"Quotes", "say \"hi\" it's"},
                                           PathCase{"Cyrillic", "Изтегляния/Програми ä"},
                                           PathCase{"Everything", "Ъ & <\"$\\`' ;|*?#()~ ä"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MenuEntry, TwoStartsFromOnePlaceWriteOnce) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    Setup::ensureMenuEntry(*log, drawing, places);
    auto inode = [](const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_ino;
    };
    std::vector<ino_t> first{inode(entryFile())};
    for (int pixels : Setup::menuIconSizes)
        first.push_back(inode(iconFile(pixels)));
    fs::remove(desktopCache());

    Setup::ensureMenuEntry(*log, drawing, places);

    std::vector<ino_t> second{inode(entryFile())};
    for (int pixels : Setup::menuIconSizes)
        second.push_back(inode(iconFile(pixels)));
    EXPECT_EQ(second, first);                 // nothing replaced
    EXPECT_FALSE(fs::exists(desktopCache())); // and the cache left alone
    EXPECT_THAT(logged(), ElementsAre(written()));
}

// A moved bundle, a new icon or a removed file: what differs is written again, the rest stays.
TEST_F(MenuEntry, WhatChangedIsWrittenAgain) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    Setup::ensureMenuEntry(*log, drawing, places);
    const std::string oldEntry = scratch::readFile(entryFile());

    auto moved = makeBundle(home / "Applications" / bundleName);
    Setup::ensureMenuEntry(*log, drawing, moved);
    EXPECT_EQ(scratch::readFile(entryFile()), Setup::menuEntryText(moved.executable));
    EXPECT_NE(scratch::readFile(entryFile()), oldEntry);

    fs::remove(desktopCache());
    fs::remove(iconFile(128));
    Setup::ensureMenuEntry(
        *log, [](int pixels) { return drawing(pixels) + (pixels == 64 ? " new" : ""); }, moved);
    EXPECT_EQ(scratch::readFile(iconFile(64)), "png 64 new");
    EXPECT_EQ(scratch::readFile(iconFile(128)), "png 128");
    EXPECT_FALSE(fs::exists(desktopCache())); // the entries' cache knows nothing of icons
    EXPECT_THAT(logged(), ElementsAre(written(), written(), written()));
}

// Where the desktop has no cache helper, the entry is just as good: nothing to report.
TEST_F(MenuEntry, AMissingCacheHelperIsNoError) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    Setup::MenuTools tools;
    tools.updateDesktopDatabase = dir / "no-such-helper";
    Setup::ensureMenuEntry(*log, drawing, places, tools);
    EXPECT_TRUE(fs::exists(entryFile()));
    EXPECT_FALSE(fs::exists(desktopCache()));
    EXPECT_THAT(logged(), ElementsAre(written()));
}

// An icon that could not be drawn is said in the log; the entry and the other icons still come.
TEST_F(MenuEntry, AnIconThatCannotBeDrawnIsAnError) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    Setup::ensureMenuEntry(
        *log, [](int pixels) { return pixels == 256 ? std::string() : drawing(pixels); }, places);
    EXPECT_TRUE(fs::exists(entryFile()));
    EXPECT_TRUE(fs::exists(iconFile(128)));
    EXPECT_FALSE(fs::exists(iconFile(256)));
    EXPECT_THAT(logged(), ElementsAre("ГРЕШКА меню с програмите: иконата 256 px не се нарисува", written()));
}

// The status icon's symbolic variant lies in the user's theme beside the application icon, under
// its name and "-symbolic", where a panel that prefers symbolic icons looks; written once.
TEST_F(MenuEntry, TheSymbolicIconIsWrittenWhenItChanges) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    const fs::path file =
        home / ".local/share/icons/hicolor/symbolic/apps/bg.oskerun.MerivantisScan.test-symbolic.svg";
    Setup::ensureSymbolicIcon(*log, "<svg>1</svg>", places);
    Setup::ensureSymbolicIcon(*log, "<svg>1</svg>", places);
    EXPECT_EQ(Setup::symbolicIconFor(home), file);
    EXPECT_EQ(scratch::readFile(file), "<svg>1</svg>");
    Setup::ensureSymbolicIcon(*log, "<svg>2</svg>", places);
    EXPECT_EQ(scratch::readFile(file), "<svg>2</svg>");
    Setup::ensureSymbolicIcon(*log, "", places);
    const std::string line = "Меню с програмите: записано (" + file.string() + ").";
    EXPECT_THAT(logged(),
                ElementsAre(line, line, "ГРЕШКА меню с програмите: символната икона не се нарисува"));
}

TEST_F(MenuEntry, FollowsXdgDataHome) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    env.set("XDG_DATA_HOME", (dir / "data").string());
    Setup::ensureMenuEntry(*log, drawing, places);
    EXPECT_TRUE(fs::exists(dir / "data/applications" / (AppInfo::bundleId() + ".desktop")));
    EXPECT_TRUE(fs::exists(dir / "data/icons/hicolor/48x48/apps" / (AppInfo::bundleId() + ".png")));
    EXPECT_EQ(Setup::menuEntry(), dir / "data/applications" / (AppInfo::bundleId() + ".desktop"));
}

TEST_F(MenuEntry, WritesNothingForATranslocatedOrMissingExecutable) {
    auto places = makeBundle(dir / "AppTranslocation/X" / bundleName);
    Setup::ensureMenuEntry(*log, drawing, places);
    places.executable.clear();
    Setup::ensureMenuEntry(*log, drawing, places);
    EXPECT_FALSE(fs::exists(home / ".local/share/applications"));
    EXPECT_FALSE(fs::exists(home / ".local/share/icons"));
    EXPECT_TRUE(logged().empty());
}

// No entry can carry a path that is not UTF-8: the log says so and nothing is written.
TEST_F(MenuEntry, APathThatIsNotUtf8IsAnError) {
    Setup::Places places;
    places.home = home;
    places.executable = dir / "bad\xff name/merivantis-scan";
    Setup::ensureMenuEntry(*log, drawing, places);
    EXPECT_FALSE(fs::exists(home / ".local/share/applications"));
    EXPECT_FALSE(fs::exists(home / ".local/share/icons"));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("ГРЕШКА меню с програмите: "));
}

// What stands in the place of the entry or of an icon instead of it is set aside with its line,
// and the file is written as for a first start.
TEST_F(MenuEntry, WhatStandsInAFilesPlaceIsSetAsideAndTheFileWritten) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    for (inPlace::What what : inPlace::every) {
        inPlace::put(what, entryFile());
        inPlace::put(what, iconFile(48));
        const auto before = logged().size();

        Setup::ensureMenuEntry(*log, drawing, places);

        auto lines = logged();
        ASSERT_EQ(lines.size(), before + 3) << inPlace::caseName(what);
        EXPECT_THAT(lines[before],
                    StartsWith("На мястото на " + iconFile(48).string() + " имаше " + inPlace::inLog(what)));
        EXPECT_THAT(lines[before + 1],
                    StartsWith("На мястото на " + entryFile().string() + " имаше " + inPlace::inLog(what)));
        EXPECT_EQ(lines[before + 2], written());
        EXPECT_EQ(scratch::readFile(entryFile()), Setup::menuEntryText(places.executable))
            << inPlace::caseName(what);
        EXPECT_EQ(scratch::readFile(iconFile(48)), drawing(48)) << inPlace::caseName(what);
        EXPECT_TRUE(inPlace::foreignUntouched(what, entryFile()));
    }
}

TEST_F(MenuEntry, AFolderInTheWayIsAnErrorAndStartUpGoesOn) {
    auto places = makeBundle(dir / "Applications" / bundleName);
    fs::create_directories(home / ".local/share");
    scratch::writeFile(home / ".local/share/applications", "not a folder");
    Setup::ensureMenuEntry(*log, drawing, places);
    EXPECT_TRUE(fs::exists(iconFile(48)));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("ГРЕШКА меню с програмите: "));
}

} // namespace
} // namespace mscan::testing
