// The diagnostics report as support reads it: its exact lines in their order over a real log, a
// real preferences file and agreement record, and a scanner back-end whose answers the test sets;
// the computer's lines checked against what the system's own tools say.

#include "app/diag.h"
#include "app/system_facts.h"
#include "base/files.h"
#include "base/preferences.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/log.h"
#include "setup/setup.h"
#include "tests/core/environment.h"
#include "tests/fakes/desktop_words.h"
#include "tests/fakes/file_text.h"
#include "ui/license_record.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// What the scanner back-end answers; like the real one, no scanners is an empty list.
class FakeScanner final : public Diag::Scanner {
public:
    // The report shows these in this order, joined with "; ". Left empty, as in a new fixture,
    // they stand for a computer where no scanner was found.
    std::vector<std::string> names;
    // Empty until a test sets it; the report then says that nothing was scanned since the program
    // was started.
    std::string lastScan;
    std::vector<std::string> namesForMenu() override { return names; }
    std::string lastScanText() override { return lastScan; }
};

// A command's standard output, without its line end.
std::string output(const std::string& command) {
    // Stays empty when the pipe cannot be opened, which a caller cannot tell from a command that
    // printed nothing.
    std::string out;
    // popen hands the command to a shell, so callers may use redirections, quotes and "||".
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        // The exit status is dropped on purpose of the callers: a `cat` of a file this computer
        // lacks counts as an empty answer, not as an error.
        pclose(pipe);
    }
    // Takes off every line end at the tail, not just one, as a shell's $(...) does.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

#if defined(__aarch64__)
// Chosen when the test is built, like the processor the report is expected to name.
const std::string processor = "ARM (aarch64)";
#else
const std::string processor = "Intel (x86_64)";
#endif

// 3 February 2026 14:05:09 UTC.
const system_clock::time_point started = sys_days{2026y / February / 3} + 14h + 5min + 9s;

// Gives each test a folder, an environment, a scanner back-end and preferences of its own. A test
// sets the facts, then compares collect() with expected(): the first takes out the one line that
// depends on the clock, the second builds all the others up to the heading of the log.
class Report : public testing::Test {
protected:
    void SetUp() override {
        // A folder left by an earlier process with the same pid would bring its log or preferences
        // into this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        environment_.set("XDG_DATA_HOME", (dir_ / "data").string());
        // The POSIX form, a name and an offset of 0, needs no zone database. Both the start time
        // in expected() and the "(UTC+00:00)" in collect() depend on it.
        environment_.set("TZ", "UTC0");
        environment_.set("LANGUAGE", "bg_BG:en");
        environment_.set("LANG", "bg_BG.UTF-8");
        // These go before LANG, so one inherited from the developer's shell would change the
        // report's language line.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_TIME"})
            environment_.unset(name);
        // The C library keeps the zone it has read; without this call a conversion may still use
        // the one from before the change.
        tzset();
        // The port belongs to the whole process and outlives a test, so a value from an earlier
        // one would show here. 0 stands for a server that does not run.
        Diag::setPort(0);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        environment_.set("TZ", "UTC0");
        tzset();
    }

    // The report cut into lines (the log's lines last), with the time it was collected checked and
    // taken out.
    std::vector<std::string> collect(const Log* log) {
        // The report reads the clock itself, so the second may change while it is collected. With
        // 10:00:00.9 before and 10:00:01.1 after, both 10:00:00 and 10:00:01 are right.
        auto before = system_clock::now();
        std::string report = Diag::collect(log, started, scanner_, preferences_);
        auto after = system_clock::now();
        auto lines = text::split(report, "\n");
        EXPECT_GE(lines.size(), 2u);
        // The check above records a failure but does not stop; without this return, lines[1] below
        // could lie past the end.
        if (lines.size() < 2) return lines;
        std::smatch at;
        // `at` points into the text of lines[1], so it may be read only until that line is erased
        // below.
        EXPECT_TRUE(std::regex_match(
            lines[1], at, std::regex(R"(Събрани на: (\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d) \(UTC\+00:00\))")))
            << lines[1];
        // The zone is UTC: the clock's own reading, formatted by the C library.
        auto stamp = [](system_clock::time_point t) {
            std::time_t seconds = system_clock::to_time_t(t);
            std::tm tm{};
            gmtime_r(&seconds, &tm);
            char text[32];
            std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &tm);
            return std::string(text);
        };
        // A match has two entries, the whole line and the time in it. After a failed match there
        // are none, and the failure is already recorded.
        if (at.size() > 1) {
            EXPECT_TRUE(at[1] == stamp(before) || at[1] == stamp(after)) << at[1];
        }
        // With the time gone, the title is followed directly by the empty line, as in expected().
        lines.erase(lines.begin() + 1);
        return lines;
    }

    // The lines of the report up to its log, for the facts the test set.
    std::vector<std::string> expected(const std::string& agreement, const std::string& port,
                                      const std::string& choice, const std::string& scanners,
                                      const std::string& lastScan) const {
        // The language is the first entry of LANGUAGE, "bg_BG:en", written "bg-BG"; the format is
        // LANG as it stands. The bundle's line is asked of Diag, since it depends on where the
        // test runs from; its wording has its own cases in BundlePlace. Without a readable product
        // name the model's line ends after "Модел: ".
        return {"ДАННИ ЗА ДИАГНОСТИКА - MERIVANTIS Scan for Mac TEST",
                "",
                "== Програма ==",
                "Версия: 1.0.0",
                "Пакет: " + Diag::bundleText(Diag::bundlePlace()),
                "Пусната на: 03.02.2026 14:05:09",
                "Процесор: " + processor,
                "Споразумение: " + agreement,
                "",
                "== Сканиране ==",
                "Порт: " + port,
                "Избран скенер: " + choice,
                "Скенери: " + scanners,
                "Последно сканиране: " + lastScan,
                "",
                "== Компютър ==",
                "Система: " + osLine(),
                "Модел: " + output("cat /sys/class/dmi/id/product_name 2>/dev/null"),
                "Език: bg-BG, формат bg_BG.UTF-8",
                "",
                "== Дневник (последните редове) =="};
    }

    // What the system's tools say: os-release as a shell reads it, and uname.
    static std::string osLine() {
        // The shell undoes the quotes and escapes itself, which makes this a reading independent
        // of SystemFacts::prettyName.
        std::string name = output("sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; "
                                  "printf %s \"$PRETTY_NAME\"'");
        std::string kernel = output("uname -sr");
        // Without a name the kernel stands alone, with no comma before it.
        return name.empty() ? kernel : name + ", " + kernel;
    }

    // Must stay before preferences_, whose path is built from it: members are initialised in the
    // order they are declared. The pid and the test's name keep tests that run at the same time
    // apart.
    fs::path dir_ =
        fs::temp_directory_path() / ("mscan-diag-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    ScopedEnvironment environment_;
    FakeScanner scanner_;
    Preferences preferences_{dir_ / "prefs.conf"};
};

TEST_F(Report, ANewProgramWithNothingFoundAndNoLog) {
    auto lines = collect(nullptr);
    auto want = expected("НЕ е прието", "сървърът не работи", "автоматично (всички)", "няма намерени",
                         "няма, откакто програмата е пусната");
    // Nothing follows the log's heading.
    want.push_back("");
    // Whole lists are compared, so a line too many, too few or out of place fails as well.
    EXPECT_EQ(lines, want);
}

TEST_F(Report, AProgramThatServesScansAndWasAccepted) {
    LicenseRecord::accept();
    Diag::setPort(10222);
    // The spaces around the name are there to be trimmed: the report is expected to show "Canon
    // LiDE 300".
    preferences_.set("DefaultScanner", "  Canon LiDE 300 ");
    scanner_.names = {"Canon LiDE 300", "HP ScanJet Pro 2000 s2"};
    scanner_.lastScan = "Днес 10:42 - 3 страници, 300 dpi, цветно, JPEG.";
    Log log(dir_ / "log");
    log.add("Старт: проба");
    log.add("HTTPS сървърът слуша на порт 10222 (127.0.0.1 и ::1).");

    auto lines = collect(&log);
    // The moment of acceptance is not known beforehand, so it is taken from the record; only its
    // form is checked, further down.
    auto want = expected("версия 1, прието на " + LicenseRecord::acceptedAt(), "10222", "Canon LiDE 300",
                         "Canon LiDE 300; HP ScanJet Pro 2000 s2", scanner_.lastScan);
    // Has to stop the test: the next line takes want.size() lines from the front, which a shorter
    // report does not have.
    ASSERT_GE(lines.size(), want.size());
    // Only the front is compared, because the lines of the log follow it.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
    EXPECT_TRUE(
        std::regex_match(LicenseRecord::acceptedAt(), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));

    // A short log comes whole, without "..." and without a line end added.
    std::string report = Diag::collect(&log, started, scanner_, preferences_);
    std::string heading = "== Дневник (последните редове) ==\n";
    std::string tail = report.substr(report.find(heading) + heading.size());
    EXPECT_EQ(tail, testFile::text(log.file()));
    // Its labels and values speak of this desktop.
    EXPECT_EQ(desktopWords::foreign(QString::fromStdString(report)).join(u',').toStdString(), "");

    // A port kept after a failed restart is the one the report names; "automatic" in any case.
    preferences_.set("DefaultScanner", "automatic");
    // The port set at the top of the test is still in force; only the preference has changed.
    report = Diag::collect(&log, started, scanner_, preferences_);
    EXPECT_NE(report.find("\nПорт: 10222\n"), std::string::npos);
    EXPECT_NE(report.find("\nИзбран скенер: автоматично (всички)\n"), std::string::npos);
}

TEST_F(Report, ALongLogIsCutToItsLastCharacters) {
    // The loop below writes at least 36 000 bytes. At two bytes a letter at most, that is 18 000
    // characters or more, so the log is sure to be longer than the tail of 12 000.
    Log log(dir_ / "log");
    // Cyrillic: every letter two bytes, so characters and bytes differ.
    while (testFile::text(log.file()).value_or("").size() < 3 * Diag::logTailLength)
        log.add("Скенерът върна страница номер " + std::to_string(rand()) + " с грешка");
    std::string content = *testFile::text(log.file());

    // The last 12 000 characters, counted from the end by their first bytes.
    std::size_t start = content.size(), characters = 0;
    // Cannot run past the beginning, since the log holds more characters than are counted here.
    while (characters < Diag::logTailLength) {
        --start;
        // In UTF-8 the bytes after a letter's first have the form 10xxxxxx. For "г", D0 B3, going
        // backwards: B3 & C0 is 80 and is passed over, D0 & C0 is C0 and counts. The walk
        // therefore ends on a first byte and never inside a letter.
        if ((static_cast<unsigned char>(content[start]) & 0xC0) != 0x80) ++characters;
    }
    std::string report = Diag::collect(&log, started, scanner_, preferences_);
    std::string heading = "== Дневник (последните редове) ==\n";
    // Stops the test when the heading is missing: npos plus the heading's length would wrap round
    // to a small number and cut the report at a wrong place.
    ASSERT_NE(report.find(heading), std::string::npos);
    // The cut is counted in characters, not lines, so the text after "..." may begin in the middle
    // of a line.
    EXPECT_EQ(report.substr(report.find(heading) + heading.size()), "..." + content.substr(start));
}

struct BundleCase {
    const char* name;
    const char* path;
    bool inMenu; // the menu entry starts this bundle
    // The exact text expected in the report: the path, with a remark after it where the place
    // calls for one.
    const char* value;
};

// GoogleTest finds this by its name and the type's namespace, and shows the case's name in a
// failure instead of the raw bytes of its pointers.
void PrintTo(const BundleCase& c, std::ostream* out) {
    *out << c.name;
}

class BundlePlace : public testing::TestWithParam<BundleCase> {};

// The user's home is /home/ana in every case.
TEST_P(BundlePlace, TellsWhereTheProgramRunsFrom) {
    EXPECT_EQ(Diag::bundleText({GetParam().path, "/home/ana", GetParam().inMenu}), GetParam().value);
}

// "startedByTheMenuEntry" and "downloads" share a path, so the menu entry alone takes the remark
// away. The "WithoutSlash" cases begin with the letters of an Applications folder without lying in
// it: "/ApplicationsOld/…" must not pass for "/Applications/…". An empty path leaves just the
// remark, with its leading space.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundlePlace,
    testing::Values(
        BundleCase{"applications", "/Applications/MERIVANTIS Scan for Mac.app", false,
                   "/Applications/MERIVANTIS Scan for Mac.app"},
        BundleCase{"homeApplications", "/home/ana/Applications/MERIVANTIS Scan for Mac.app", false,
                   "/home/ana/Applications/MERIVANTIS Scan for Mac.app"},
        BundleCase{"startedByTheMenuEntry", "/home/ana/Изтеглени/MERIVANTIS Scan for Mac.app", true,
                   "/home/ana/Изтеглени/MERIVANTIS Scan for Mac.app"},
        BundleCase{"downloads", "/home/ana/Изтеглени/MERIVANTIS Scan for Mac.app", false,
                   "/home/ana/Изтеглени/MERIVANTIS Scan for Mac.app (НЕ е в Applications)"},
        BundleCase{"anotherUsersApplications", "/home/ivan/Applications/MERIVANTIS Scan for Mac.app", false,
                   "/home/ivan/Applications/MERIVANTIS Scan for Mac.app (НЕ е в Applications)"},
        BundleCase{"homeApplicationsWithoutSlash", "/home/ana/ApplicationsOld/MERIVANTIS Scan for Mac.app",
                   false, "/home/ana/ApplicationsOld/MERIVANTIS Scan for Mac.app (НЕ е в Applications)"},
        BundleCase{"translocated",
                   "/private/var/folders/x/AppTranslocation/1A2B/d/MERIVANTIS Scan for Mac.app", false,
                   "/private/var/folders/x/AppTranslocation/1A2B/d/MERIVANTIS Scan for Mac.app (ПУСНАТА ОТ "
                   "\"Изтеглени файлове\" - преместете я в Applications)"},
        BundleCase{"applicationsWithoutSlash", "/ApplicationsOld/MERIVANTIS Scan for Mac.app", false,
                   "/ApplicationsOld/MERIVANTIS Scan for Mac.app (НЕ е в Applications)"},
        BundleCase{"notInABundle", "", false, " (НЕ е в Applications)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The entry as the program writes it into the menu starts its executable and no other; a home
// without an entry starts nothing.
TEST(MenuEntry, StartsTheExecutableItNames) {
    const fs::path home = fs::temp_directory_path() / ("mscan-diag-menu-" + std::to_string(getpid()));
    ScopedEnvironment environment;
    // Leaves `home` to decide where the entry lies, whatever the developer's own environment says.
    environment.unset("XDG_DATA_HOME");
    // The spaces and Cyrillic letters are part of the test: the path must survive being written
    // into the entry and read back.
    const fs::path executable = home / "Изтеглени/MERIVANTIS Scan for Mac.app/Contents/MacOS/merivantis-scan";
    EXPECT_FALSE(Diag::menuStarts(home, executable));
    fs::create_directories(Setup::menuEntryFor(home).parent_path());
    ASSERT_TRUE(files::replaceAtomically(Setup::menuEntryFor(home), Setup::menuEntryText(executable), 0644));
    EXPECT_TRUE(Diag::menuStarts(home, executable));
    // Same file name in another folder: the whole path has to agree, not just its end.
    EXPECT_FALSE(Diag::menuStarts(
        home, home / "Applications/MERIVANTIS Scan for Mac.app/Contents/MacOS/merivantis-scan"));
    EXPECT_FALSE(Diag::menuStarts(home / "other", executable));
    fs::remove_all(home);
}

TEST(SystemValues, ReadTheNamedValuesAndNothingElse) {
    // On a computer without this file both sides are empty, and the check still holds.
    EXPECT_EQ(Diag::sysctl("hw.model"), output("cat /sys/class/dmi/id/product_name 2>/dev/null"));
    EXPECT_EQ(Diag::sysctl("kernel.osrelease"), output("uname -r"));
    EXPECT_EQ(Diag::sysctl("kernel.ostype"), "Linux");
    // No process runs translated on Linux, so the processor is the build's.
    EXPECT_EQ(Diag::sysctl("sysctl.proc_translated"), "");
    EXPECT_FALSE(Diag::rosetta());
    EXPECT_EQ(Diag::arch(), processor);
    // A name is words joined by single dots and leads to one value. "kernel" is a group of values;
    // the names with slashes or ".." could lead to a real value if taken as paths, and must give
    // nothing all the same.
    for (const char* name : {"", "kernel", "kernel.no_such_value", "kernel..osrelease", "kernel/osrelease",
                             "..", "fs/../kernel.osrelease", "hw.model/"})
        EXPECT_EQ(Diag::sysctl(name), "") << name;
}

// Leaves 10333 behind for the whole process; the Report tests set the port anew before each of
// their own.
TEST(SystemValues, PortIsKeptUntilSetAgain) {
    Diag::setPort(10111);
    EXPECT_EQ(Diag::port(), 10111);
    Diag::setPort(10333);
    EXPECT_EQ(Diag::port(), 10333);
}

struct OsReleaseCase {
    const char* name;
    const char* content;
    const char* pretty;
};

class OsRelease : public testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsRelease, PrettyNameIsReadAsTheShellReadsIt) {
    EXPECT_EQ(SystemFacts::prettyName(GetParam().content), GetParam().pretty);
}

// In "escapes" the file holds \"hi\" and \$HOME; the backslashes go and $HOME stays as text, not
// replaced by the variable's value. "similarKey" needs the whole key to agree, with nothing before
// or after it. "singleQuoted" also ends without a line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsRelease,
    testing::Values(
        OsReleaseCase{"doubleQuoted",
                      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                      "Debian GNU/Linux 12 (bookworm)"},
        OsReleaseCase{"singleQuoted", "PRETTY_NAME='Fedora Linux 40 (Workstation Edition)'",
                      "Fedora Linux 40 (Workstation Edition)"},
        OsReleaseCase{"bare", "ID=arch\nPRETTY_NAME=Arch\n", "Arch"},
        OsReleaseCase{"escapes", "PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"", "Say \"hi\" $HOME"},
        OsReleaseCase{"comment", "# PRETTY_NAME=\"old\"\nPRETTY_NAME=\"new\"", "new"},
        OsReleaseCase{"lastWins", "PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"", "second"},
        OsReleaseCase{"similarKey", "XPRETTY_NAME=\"no\"\nPRETTY_NAME_X=\"no\"", ""},
        OsReleaseCase{"none", "NAME=Linux\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pointer means the variable is not set at all, "" that it is set but empty; the two are
// different cases.
struct LocaleCase {
    const char* name;
    const char* language; // LANGUAGE
    const char* all;      // LC_ALL
    const char* messages; // LC_MESSAGES
    const char* time;     // LC_TIME
    const char* lang;     // LANG
    // The language as the report writes it, with "-" before the region; empty when the environment
    // names none.
    const char* preferred;
    const char* locale;
};

class Locale : public testing::TestWithParam<LocaleCase> {};

TEST_P(Locale, LanguageAndFormatComeFromTheEnvironment) {
    ScopedEnvironment environment;
    const std::pair<const char*, const char*> variables[] = {{"LANGUAGE", GetParam().language},
                                                             {"LC_ALL", GetParam().all},
                                                             {"LC_MESSAGES", GetParam().messages},
                                                             {"LC_TIME", GetParam().time},
                                                             {"LANG", GetParam().lang}};
    for (auto [name, value] : variables) {
        // Unsetting matters as much as setting: a variable left over from the developer's shell
        // could outrank the ones under test.
        if (value) {
            environment.set(name, value);
        } else {
            environment.unset(name);
        }
    }
    EXPECT_EQ(SystemFacts::preferredLanguage(), GetParam().preferred);
    EXPECT_EQ(SystemFacts::localeIdentifier(), GetParam().locale);
}

// The language comes from the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is not empty,
// the format from LC_ALL, LC_TIME and LANG in that order. From "bg_BG.UTF-8@euro" the language
// keeps "bg-BG", while the format stays whole. "C.UTF-8" names no language, and with nothing set
// the format is "C".
INSTANTIATE_TEST_SUITE_P(
    Cases, Locale,
    testing::Values(LocaleCase{"languageList", "bg:en_US", nullptr, nullptr, nullptr, "en_US.UTF-8", "bg",
                               "en_US.UTF-8"},
                    LocaleCase{"languageWithRegion", "bg_BG", nullptr, nullptr, nullptr, "bg_BG.UTF-8",
                               "bg-BG", "bg_BG.UTF-8"},
                    LocaleCase{"fromLang", nullptr, nullptr, nullptr, nullptr, "bg_BG.UTF-8@euro", "bg-BG",
                               "bg_BG.UTF-8@euro"},
                    LocaleCase{"messagesBeforeLang", "", nullptr, "de_DE.UTF-8", nullptr, "bg_BG.UTF-8",
                               "de-DE", "bg_BG.UTF-8"},
                    LocaleCase{"allBeforeEverything", nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "en_GB.UTF-8",
                               "bg_BG.UTF-8", "fr-FR", "fr_FR.UTF-8"},
                    LocaleCase{"timeFormats", nullptr, nullptr, nullptr, "en_GB.UTF-8", "bg_BG.UTF-8",
                               "bg-BG", "en_GB.UTF-8"},
                    LocaleCase{"cLocale", nullptr, nullptr, nullptr, nullptr, "C.UTF-8", "", "C.UTF-8"},
                    LocaleCase{"nothingSet", nullptr, nullptr, nullptr, nullptr, nullptr, "", "C"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mscan
