// The autostart entry: what the desktop reads back from it, and when it is written.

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

fs::path agentFile(const fs::path& home) {
    return home / ".config/autostart" / (AppInfo::bundleId() + ".desktop");
}

// The value of `key` in the entry, as written (still escaped).
std::optional<std::string> entryValue(const std::string& entry, const std::string& key) {
    for (const auto& line : text::split(entry, "\n", true)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

class AutoStartPaths : public SetupFixture, public ::testing::WithParamInterface<PathCase> {};

// The session starts exactly the bundle's executable with "/tray", whatever its path holds; the
// entry passes the desktop's own checker, and GLib (what GNOME's session uses) starts the same.
TEST_P(AutoStartPaths, TheSessionStartsTheExecutableWithTray) {
    auto places = makeBundle(dir / GetParam().folder / "MERIVANTIS Scan for Mac TEST.app");
    const std::string executable = places.executable.string();

    Setup::ensureAutoStart(*log, places);

    const fs::path file = agentFile(home);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    auto validated = process::run("/usr/bin/desktop-file-validate", {file.string()});
    ASSERT_TRUE(validated.started) << validated.error;
    EXPECT_EQ(validated.exitStatus, 0) << validated.output;

    const std::string entry = scratch::readFile(file);
    EXPECT_EQ(entryValue(entry, "X-GNOME-Autostart-enabled"), "true");
    EXPECT_EQ(entryValue(entry, "Type"), "Application");
    auto exec = entryValue(entry, "Exec");
    ASSERT_TRUE(exec);
    auto arguments = parseExec(*exec);
    ASSERT_TRUE(arguments) << *exec;
    EXPECT_THAT(*arguments, ElementsAre(executable, "/tray"));

    // GLib looks for the program under its name before it turns "%%" into "%", and so finds no
    // program whose path holds a "%": the entry is right, GLib's check is not (our own reader
    // above covers that case).
    if (executable.find('%') == std::string::npos) {
        process::Options options;
        options.timeout = std::chrono::seconds(20);
        auto launched = process::run("/usr/bin/gio", {"launch", file.string()}, options);
        ASSERT_TRUE(launched.started) << launched.error;
        ASSERT_EQ(launched.exitStatus, 0) << launched.output;
        EXPECT_THAT(startedWith(), ElementsAre(executable, "/tray"));
    }
    EXPECT_THAT(logged(), ElementsAre("Тръгване с компютъра: записано (" + file.string() + ")."));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AutoStartPaths,
    ::testing::Values(PathCase{"Spaces", "my programs/two  spaces"}, PathCase{"Ampersand", "Tom & Jerry"},
                      PathCase{"AngleBrackets", "a<b>c"}, PathCase{"Quotes", "say \"hi\" it's"},
                      PathCase{"Dollar", "cost $HOME ${x}"}, PathCase{"Percent", "100% %u %%"},
                      PathCase{"Backslash", "back\\slash\\\\n"}, PathCase{"Backtick", "run `id`"},
                      PathCase{"Cyrillic", "Изтегляния/Програми"},
                      PathCase{"Everything", "Ъ & <\"$\\`%' ;|*?#()~ ä"}),
    [](const auto& info) { return info.param.name; });

class AutoStart : public SetupFixture {};

TEST_F(AutoStart, TwoStartsFromOnePlaceWriteOnce) {
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    Setup::ensureAutoStart(*log, places);
    struct stat first {};
    ASSERT_EQ(::stat(agentFile(home).c_str(), &first), 0);

    Setup::ensureAutoStart(*log, places);

    struct stat second {};
    ASSERT_EQ(::stat(agentFile(home).c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino); // not replaced
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(AutoStart, AnEditedOrOutdatedEntryIsReplaced) {
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    const fs::path file = agentFile(home);
    fs::create_directories(file.parent_path());
    const std::string written = Setup::agentText(places.executable);
    for (const std::string& old : {written + "Hidden=true\n", text::replaceAll(written, "/tray", "")}) {
        scratch::writeFile(file, old);
        Setup::ensureAutoStart(*log, places);
        EXPECT_EQ(scratch::readFile(file), written);
    }
    EXPECT_THAT(logged(), ElementsAre("Тръгване с компютъра: записано (" + file.string() + ").",
                                      "Тръгване с компютъра: записано (" + file.string() + ")."));
}

TEST_F(AutoStart, FollowsXdgConfigHome) {
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    Setup::ensureAutoStart(*log, places);
    EXPECT_TRUE(fs::exists(dir / "config/autostart" / (AppInfo::bundleId() + ".desktop")));
    EXPECT_EQ(Setup::agent(), dir / "config/autostart" / (AppInfo::bundleId() + ".desktop"));
}

TEST_F(AutoStart, WritesNothingForATranslocatedOrMissingExecutable) {
    auto places = makeBundle(dir / "AppTranslocation/X/MERIVANTIS Scan for Mac TEST.app");
    Setup::ensureAutoStart(*log, places);
    places.executable.clear();
    Setup::ensureAutoStart(*log, places);
    EXPECT_FALSE(fs::exists(agentFile(home).parent_path()));
    EXPECT_TRUE(logged().empty());
}

// No entry can carry a path that is not UTF-8: the log says so and nothing is written.
TEST_F(AutoStart, APathThatIsNotUtf8IsAnError) {
    Setup::Places places;
    places.home = home;
    places.executable = dir / "bad\xff name/merivantis-scan";
    Setup::ensureAutoStart(*log, places);
    EXPECT_FALSE(fs::exists(agentFile(home)));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ГРЕШКА тръгване с компютъра: ", 0), 0u) << lines[0];
}

// What stands in the entry's own place instead of it is set aside with its line, and the entry is
// written as for a first start.
TEST_F(AutoStart, WhatStandsInTheEntrysPlaceIsSetAsideAndTheEntryWritten) {
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    const fs::path file = agentFile(home);
    for (inPlace::What what : inPlace::every) {
        inPlace::put(what, file);
        const auto before = logged().size();

        Setup::ensureAutoStart(*log, places);

        auto lines = logged();
        ASSERT_EQ(lines.size(), before + 2) << inPlace::caseName(what);
        EXPECT_THAT(lines[before], ::testing::StartsWith("На мястото на " + file.string() + " имаше " +
                                                         inPlace::inLog(what)));
        EXPECT_EQ(lines[before + 1], "Тръгване с компютъра: записано (" + file.string() + ").");
        EXPECT_EQ(scratch::readFile(file), Setup::agentText(places.executable)) << inPlace::caseName(what);
        EXPECT_TRUE(inPlace::foreignUntouched(what, file));
    }
}

TEST_F(AutoStart, AFolderInTheWayIsAnErrorAndStartUpGoesOn) {
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    fs::create_directories(home / ".config");
    scratch::writeFile(home / ".config/autostart", "not a folder");
    Setup::ensureAutoStart(*log, places);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ГРЕШКА тръгване с компютъра: ", 0), 0u) << lines[0];
}

} // namespace
} // namespace mscan::testing
