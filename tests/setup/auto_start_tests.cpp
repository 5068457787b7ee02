// The autostart entry: what the desktop reads back from it, and when it is written.

#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "setup/setup.h"
#include "tests/fakes/in_place.h"
#include "tests/setup/autostart_read_back.h"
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

struct EntryCase {
    std::string name;
    // The entry before the start; nothing: none. "{exe}" stands for the running executable's Exec
    // value, "{old}" for that of an executable of an older place.
    std::optional<std::string> before;
    bool hidden, gnomeDisabled;      // the switches the start leaves
    std::optional<std::string> line; // what the start logs; nothing: it writes nothing
    friend void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }
};

class AutoStartEntries : public SetupFixture, public ::testing::WithParamInterface<EntryCase> {};

// The entry's states as the desktops leave them (Xfce's settings append Hidden=true, GNOME's set
// X-GNOME-Autostart-enabled=false where it stands, KDE's writes its keys in order), and what the
// next start makes of each: the running executable is always written in, the switch stays.
TEST_P(AutoStartEntries, TheNextStartKeepsTheDesktopsSwitch) {
    const EntryCase& c = GetParam();
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    auto old = makeBundle(dir / "Old place/MERIVANTIS Scan for Mac TEST.app");
    const fs::path file = agentFile(home);
    if (c.before) {
        const std::string ours = Setup::agentText(places.executable);
        const std::string exec = *entryValue(ours, "Exec");
        const std::string oldExec = *entryValue(Setup::agentText(old.executable), "Exec");
        fs::create_directories(file.parent_path());
        scratch::writeFile(file,
                           text::replaceAll(text::replaceAll(*c.before, "{exe}", exec), "{old}", oldExec));
    }
    struct stat before {};
    ::stat(file.c_str(), &before);

    Setup::ensureAutoStart(*log, places);

    const AutostartReadBack back = readAutostart(file);
    EXPECT_THAT(back.command, ElementsAre(places.executable.string(), "/tray"));
    EXPECT_EQ(back.hidden, c.hidden);
    EXPECT_EQ(back.gnomeDisabled, c.gnomeDisabled);
    EXPECT_EQ(Setup::autoStartEnabled(places), !c.hidden && !c.gnomeDisabled);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    if (c.line) {
        EXPECT_THAT(logged(), ElementsAre(*c.line + " (" + file.string() + ")."));
    } else {
        EXPECT_EQ(after.st_ino, before.st_ino); // not replaced
        EXPECT_THAT(logged(), ElementsAre());
    }
}

const std::string head = "[Desktop Entry]\nType=Application\nName=MERIVANTIS Scan for Mac TEST\n";
const std::string written = "Тръгване с компютъра: записано";
const std::string writtenOff = "Тръгване с компютъра: записано, остава изключено";

INSTANTIATE_TEST_SUITE_P(
    States, AutoStartEntries,
    ::testing::Values(
        EntryCase{"Absent", std::nullopt, false, false, written},
        EntryCase{"Ours", head + "Exec={exe}\nX-GNOME-Autostart-enabled=true\n", false, false, std::nullopt},
        EntryCase{"HiddenByXfce", head + "Exec={exe}\nX-GNOME-Autostart-enabled=true\nHidden=true\n", true,
                  false, std::nullopt},
        EntryCase{
            "HiddenByKde",
            "[Desktop Entry]\nExec={exe}\nHidden=true\nName=MERIVANTIS Scan for Mac TEST\nType=Application\n"
            "X-GNOME-Autostart-enabled=true\n",
            true, false, writtenOff},
        EntryCase{"SwitchedOffByGnome", head + "Exec={exe}\nX-GNOME-Autostart-enabled=false\n", false, true,
                  std::nullopt},
        EntryCase{"SwitchedOffByGnomeAsGLibWritesIt",
                  "# kept by GLib\n" + head +
                      "Exec={exe}\nX-GNOME-Autostart-enabled = 0\nX-GNOME-Autostart-Delay=3\n\n"
                      "[Desktop Action Other]\nHidden=false\n",
                  false, true, writtenOff},
        EntryCase{"HandEdited",
                  head + "Exec={exe} --verbose\nX-GNOME-Autostart-enabled=true\nTerminal=true\n", false,
                  false, written},
        EntryCase{"HiddenFalse", head + "Exec={exe}\nX-GNOME-Autostart-enabled=true\nHidden=false\n", false,
                  false, written},
        EntryCase{"OldPlace", head + "Exec={old}\nX-GNOME-Autostart-enabled=true\n", false, false, written},
        EntryCase{"OldPlaceSwitchedOff", head + "Exec={old}\nX-GNOME-Autostart-enabled=false\nHidden=True\n",
                  true, true, writtenOff}),
    [](const auto& info) { return info.param.name; });

// The main window's switch writes the same entry, both ways; the start after it keeps the choice.
TEST_F(AutoStart, TheSwitchTurnsTheEntryOffAndOnAgain) {
    auto places = makeBundle(dir / "Applications/MERIVANTIS Scan for Mac TEST.app");
    const fs::path file = agentFile(home);
    ASSERT_TRUE(Setup::setAutoStart(*log, false, places)); // no entry yet: one that is off
    AutostartReadBack back = readAutostart(file);
    EXPECT_TRUE(back.hidden);
    EXPECT_TRUE(back.gnomeDisabled);
    EXPECT_THAT(back.command, ElementsAre(places.executable.string(), "/tray"));
    EXPECT_FALSE(Setup::autoStartEnabled(places));
    Setup::ensureAutoStart(*log, places);
    EXPECT_FALSE(Setup::autoStartEnabled(places));

    ASSERT_TRUE(Setup::setAutoStart(*log, true, places));
    back = readAutostart(file);
    EXPECT_FALSE(back.hidden);
    EXPECT_FALSE(back.gnomeDisabled);
    EXPECT_TRUE(Setup::autoStartEnabled(places));
    EXPECT_EQ(scratch::readFile(file), Setup::agentText(places.executable));
    Setup::ensureAutoStart(*log, places);
    EXPECT_THAT(logged(), ElementsAre("Тръгване с компютъра: изключено (" + file.string() + ").",
                                      "Тръгване с компютъра: включено (" + file.string() + ")."));
}

TEST_F(AutoStart, TheSwitchWritesNothingForATranslocatedCopy) {
    auto places = makeBundle(dir / "AppTranslocation/X/MERIVANTIS Scan for Mac TEST.app");
    EXPECT_FALSE(Setup::setAutoStart(*log, true, places));
    EXPECT_FALSE(fs::exists(agentFile(home)));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ГРЕШКА тръгване с компютъра: ", 0), 0u) << lines[0];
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
