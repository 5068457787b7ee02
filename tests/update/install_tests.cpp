// The installation's refusals: what a release archive may not hold, a bundle that is not this
// program in the announced version, code that is not a program of this machine, and a bundle in
// no applications folder. None of them touches the running bundle.

#include "base/files.h"
#include "base/uuid.h"
#include "core/build_info.h"
#include "tests/update/updater_fixture.h"
#include "tests/update/zip_maker.h"
#include "update/bad_versions.h"
#include "update/bundle_check.h"
#include "update/digest.h"

#include <gmock/gmock.h>
#include <poll.h>
#include <unistd.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ZipEntry;

// The entries of a small valid bundle, folders before what they hold. Every test archive starts
// from these, so a case differs from an installable release only in what it changes or adds. The
// default executable is the machine's own /bin/true, so the code check has a real program to look
// at. The link's target counts from Contents, where the link lies, and so stays inside.
std::vector<ZipEntry> bundleEntries(const std::string& top, const std::string& identifier,
                                    const std::string& version,
                                    const std::string& executable = scratch::readFile("/bin/true")) {
    return {
        {ZipEntry::folder, top + "/", "", 0755},
        {ZipEntry::folder, top + "/Contents/", "", 0755},
        {ZipEntry::file, top + "/Contents/Info.plist", testing::infoPlist(identifier, version)},
        {ZipEntry::folder, top + "/Contents/MacOS/", "", 0755},
        {ZipEntry::file, top + "/Contents/MacOS/merivantis-scan", executable, 0755},
        {ZipEntry::link, top + "/Contents/current", "MacOS/merivantis-scan", 0777},
    };
}

// /bin/true with its dynamic links changed by patchelf with `arguments`.
std::string patched(const std::vector<std::string>& arguments) {
    scratch::TempDir dir;
    // The content is returned rather than the path, so the changed program can go straight into a
    // ZipEntry.
    testing::patchedCopy("/bin/true", dir / "true", {arguments});
    return scratch::readFile(dir / "true");
}

// Takes the list by value and returns it with one more entry, so calls can be nested inside a
// case. The mode 0755 makes the added file a program to the check, as the root helper's case
// needs.
std::vector<ZipEntry> withFile(std::vector<ZipEntry> entries, const std::string& name,
                               const std::string& content) {
    entries.push_back({ZipEntry::file, name, content, 0755});
    return entries;
}

// `zip` with a character device "New.app/Contents/tty" appended (libarchive's writer refuses to
// store one, so Python's zipfile does it).
std::string withDevice(const std::string& zip) {
    scratch::TempDir dir;
    scratch::writeFile(dir / "a.zip", zip);
    // create_system 3 marks the entry as made on Unix, where the upper 16 bits of external_attr
    // hold the file mode. 0o020666 is the character device type 0o020000 with the rights 0666,
    // hence the shift by 16.
    auto result = process::run("/usr/bin/python3", {"-c",
                                                    "import sys, zipfile\n"
                                                    "z = zipfile.ZipFile(sys.argv[1], 'a')\n"
                                                    "i = zipfile.ZipInfo('New.app/Contents/tty')\n"
                                                    "i.create_system = 3\n"
                                                    "i.external_attr = 0o020666 << 16\n"
                                                    "z.writestr(i, b'')\n"
                                                    "z.close()\n",
                                                    dir / "a.zip"});
    // A failed script must stop the test here: without the device the archive would be a valid
    // release, and the case would test something else.
    if (result.exitStatus != 0) throw std::runtime_error(result.output);
    return scratch::readFile(dir / "a.zip");
}

// The ground all refusals are tested on: a home folder with an Applications folder that holds
// version 1.0.0. A test calls offer() to publish an archive, runs an updater for bundle_, and
// compares snapshot() before and after to show that the installed bundle is unchanged.
class Install : public testing::UpdaterFixture {
protected:
    Install() {
        fs::create_directories(home() / "Applications");
        bundle_ = testing::makeBundle(home() / "Applications", "Scan.app", AppInfo::bundleId(), "1.0.0");
    }
    // Puts `archive` on the server as release `version`, correctly signed.
    void offer(const std::string& archive, const std::string& version = "1.0.1") {
        // The archive and version.txt are written together and must agree. version.txt has three
        // lines: the version, the archive's SHA-256 in hex, and the signature of
        // "tag|version|sha". With both correct even for a broken archive, a refusal comes from the
        // archive's content and not from its digest or signature.
        scratch::writeFile(root() / "MerivantisScanMac.zip", archive);
        const auto sha = sha256Hex(archive);
        scratch::writeFile(
            root() / "version.txt",
            version + "\n" + sha + "\n" +
                testing::opensslSign(key_, dir_.path(),
                                     std::string(BuildInfo::releaseSigningTag) + "|" + version + "|" + sha) +
                "\n");
    }
    // Everything in the running bundle, as "path:content" (a link as "path->target").
    std::vector<std::string> snapshot(const fs::path& folder) {
        std::vector<std::string> items;
        // The iterator does not descend into links to folders, so a link shows up once, by its
        // target, and a loop of links cannot keep the walk going.
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
             ++it) {
            auto name = it->path().lexically_relative(folder).string();
            // Links are asked for first, because is_regular_file() follows them: Contents/current
            // would otherwise be listed as a second copy of the executable, and a changed target
            // could go unseen.
            if (it->is_symlink()) {
                items.push_back(name + "->" + fs::read_symlink(it->path()).string());
            } else if (it->is_regular_file()) {
                items.push_back(name + ":" + scratch::readFile(it->path()));
            } else {
                items.push_back(name + "/");
            }
        }
        // The order of a directory walk is unspecified, so two snapshots can only be compared when
        // sorted.
        std::sort(items.begin(), items.end());
        return items;
    }

    fs::path bundle_;
};

TEST_F(Install, ArchivesThatReachOutsideTheOneBundleInstallNothing) {
    const auto id = AppInfo::bundleId();
    // Puts the case's entries after a complete valid bundle, so the added entry is the only reason
    // to refuse the archive.
    auto with = [&](std::vector<ZipEntry> extra) {
        auto entries = bundleEntries("New.app", id, "1.0.1");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return testing::zipOf(entries);
    };
    // The place the absolute path case aims at. It is checked after every case and must never come
    // into being.
    const auto outside = dir_ / "escaped";
    auto twoBundles = bundleEntries("New.app", id, "1.0.1");
    // Each bundle is valid alone. The first one met sets the name New.app, and the entries of
    // Other.app then count as lying outside it.
    for (auto& e : bundleEntries("Other.app", id, "1.0.1"))
        twoBundles.push_back(e);
    std::string deep;
    // Ends at exactly 4096 characters, 2048 times "a/". As a link target that is one over the
    // limit of 4095; as an entry's path it becomes 8 + 4096 + 1 = 4105 with "New.app/" in front
    // and "x" behind.
    while (deep.size() < 4096)
        deep += "a/";
    // The reason is only the part of the answer that tells this refusal from the others; the
    // opening they share is checked in the loop. It keeps a case from passing because the archive
    // was refused for something else.
    struct Case {
        const char* what;
        std::string archive, reason;
    } cases[] = {
        {"a step up", with({{ZipEntry::file, "New.app/../../escaped", "x"}}), "\"..\""},
        {"a leading step up", with({{ZipEntry::file, "../escaped", "x"}}), "\"..\""},
        {"an absolute path", with({{ZipEntry::file, outside.string(), "x"}}), "абсолютен път"},
        {"a link out of the bundle", with({{ZipEntry::link, "New.app/Contents/out", "../../../escaped"}}),
         "сочи извън пакета"},
        {"a link to an absolute path", with({{ZipEntry::link, "New.app/Contents/etc", "/etc"}}),
         "сочи извън пакета"},
        {"two bundles", testing::zipOf(twoBundles), "извън пакета New.app"},
        {"one path twice, a link and then a folder",
         with({{ZipEntry::link, "New.app/Contents/d", "MacOS"},
               {ZipEntry::folder, "New.app/Contents/d/", "", 0755}}),
         "записът New.app/Contents/d е в архива два пъти"},
        {"a path longer than the kernel takes", with({{ZipEntry::file, "New.app/" + deep + "x", "x"}}),
         "запис с път, по-дълъг от 4095 байта"},
        {"a link target longer than the kernel takes",
         with({{ZipEntry::link, "New.app/Contents/deep", deep}}),
         "връзката New.app/Contents/deep сочи към път, по-дълъг от 4095 байта"},
        {"a file beside the bundle", with({{ZipEntry::file, "README", "x"}}), "извън пакета"},
        {"a device", withDevice(with({})), "не е файл, папка или връзка"},
        {"a set-user bit", with({{ZipEntry::file, "New.app/Contents/MacOS/helper", "x", 04755}}),
         "права на друг потребител"},
        {"no archive at all", "PK not really", "разопакова"},
    };
    const auto before = snapshot(home() / "Applications");
    // All cases announce the same version 1.0.1. That works because a refused archive does not
    // mark its version as failed, which the last check of this test confirms.
    for (const auto& c : cases) {
        offer(c.archive);
        auto answer = makeUpdater(bundle_)->check(true);
        EXPECT_THAT(answer, StartsWith("Обновяването не успя: архивът не може да се разопакова: ")) << c.what;
        EXPECT_THAT(answer, HasSubstr(c.reason)) << c.what;
        EXPECT_EQ(snapshot(home() / "Applications"), before) << c.what;
        EXPECT_FALSE(fs::exists(outside)) << c.what;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.what << ": the work folder stayed";
    }
    EXPECT_THAT(scratch::readFile(log_.file()),
                HasSubstr("ГРЕШКА обновяване: архивът не може да се разопакова: "));
    EXPECT_TRUE(host_.observed.empty());
    EXPECT_TRUE(BadVersions::all().empty());
}

// Links as the kernel follows them, with "{B}" for the bundle's folder in the reason. A release
// of ours holds at most plain links to a file or folder inside, which pass.
struct LinkCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links; // path below the bundle, target
    std::string reason;
    // Empty in the cases where the links alone are the fault. When set, the entry comes last in
    // the archive, so the link it passes through has been seen by then.
    std::string fileThrough = {}; // an archive's file entry written after the links
    // A link such as Contents/bin to MacOS is allowed by itself, so without the file entry there
    // is nothing for the check on disk to refuse.
    bool onDisk = true;           // false: only the file entry is at fault
};
// In the first case the text "s2/../evil-chain" collapses to Contents/evil-chain, which is inside.
// The kernel instead follows s2 to New.app, and ".." from there leaves the bundle. In the second,
// "top" climbs four folders from Contents/Resources/a/b to New.app, so "out" ends three levels
// above it, though on paper it stays at Contents/Resources. Targets that stay inside are refused
// too when they pass through another link, in whichever order the two are listed.
const LinkCase linkCases[] = {
    {"a chain that collapses on paper, not in the kernel",
     {{"Contents/s2", ".."}, {"Contents/s1", "s2/../evil-chain"}},
     "{B}/Contents/s1 сочи извън пакета"},
    {"\"..\" through a link, up to the folder above the work folder, and a file written there",
     {{"Contents/Resources/a/b/top", "../../../.."}, {"Contents/Resources/a/b/out", "top/../../.."}},
     "{B}/Contents/Resources/a/b/out сочи извън пакета",
     "Contents/Resources/a/b/out/escaped"},
    {"up past the bundle's folder and back in by its name, which it loses when installed",
     {{"Contents/x", "../../New.app/Contents"}},
     "{B}/Contents/x сочи извън пакета"},
    {"an absolute target", {{"Contents/etc", "/etc"}}, "{B}/Contents/etc сочи извън пакета"},
    {"a link to a link",
     {{"Contents/first", "MacOS/merivantis-scan"}, {"Contents/second", "first"}},
     "{B}/Contents/second сочи през връзката {B}/Contents/first"},
    {"a link through one listed after it, that stays inside",
     {{"Contents/b", "a/../.."}, {"Contents/a", "MacOS"}},
     "{B}/Contents/b сочи през връзката {B}/Contents/a"},
    {"a loop", {{"Contents/a", "b"}, {"Contents/b", "a"}}, "сочи през връзката {B}/Contents/"},
    {"a file written through a link to a folder inside",
     {{"Contents/bin", "MacOS"}},
     "записът {B}/Contents/bin/extra минава през връзката {B}/Contents/bin",
     "Contents/bin/extra",
     false},
};

std::string reasonIn(const LinkCase& c, const std::string& bundle) {
    auto reason = c.reason;
    // Replaces each "{B}", as some reasons name two paths. The search goes on behind the inserted
    // text, so a bundle path that held "{B}" itself could not make it loop.
    for (auto at = reason.find("{B}"); at != std::string::npos; at = reason.find("{B}", at + bundle.size()))
        reason.replace(at, 3, bundle);
    return reason;
}

// The names of everything under `folder` but `except`, which the case may change.
std::vector<std::string> namesUnder(const fs::path& folder, const std::vector<fs::path>& except) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (std::find(except.begin(), except.end(), it->path()) != except.end()) {
            // Skipping the name alone would still descend into an excepted folder and list what it
            // holds, so the descent is turned off as well.
            it.disable_recursion_pending();
            continue;
        }
        names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the link table through the whole update. Only names are compared around the work folder,
// since a file that escaped would show up as a new name; the installed bundle is compared by
// content too.
TEST_F(Install, ALinkThatTheKernelFollowsOutOrThroughAnotherLinkWritesNothingOutsideTheWorkFolder) {
    UpdaterTimings timings;
    timings.ready = std::chrono::milliseconds(200); // an archive let through is rolled back soon
    // What a check writes of its own: the log, the data folder (a version that failed), the server's.
    const std::vector<fs::path> changing = {dir_ / "tmp", root(), log_.file(), dir_ / "requests.log",
                                            home() / ".local"};
    // Signing leaves message.bin and signature.bin in the test's folder. One release is offered
    // before the names are listed, so that these two do not look like escaped files after the
    // first case.
    offer(testing::zipOf(bundleEntries("New.app", AppInfo::bundleId(), "1.0.1"))); // the signing's own files
    const auto before = snapshot(home() / "Applications");
    const auto around = namesUnder(dir_.path(), changing);
    for (const auto& c : linkCases) {
        auto entries = bundleEntries("New.app", AppInfo::bundleId(), "1.0.1");
        // The links keep the order of the case, because one case depends on a link that comes
        // after the one using it.
        for (const auto& [path, target] : c.links)
            entries.push_back({ZipEntry::link, "New.app/" + path, target, 0777});
        if (!c.fileThrough.empty()) entries.push_back({ZipEntry::file, "New.app/" + c.fileThrough, "x"});
        offer(testing::zipOf(entries));
        // A case let through and rolled back marks the version as failed; the next starts afresh.
        fs::remove(BadVersions::file());
        auto answer = makeUpdater(bundle_, timings)->check(true);
        EXPECT_THAT(answer, StartsWith("Обновяването не успя: архивът не може да се разопакова: ")) << c.what;
        // Messages about an archive name the entries as they are in it, so "{B}" is plain
        // "New.app" here; the check on disk gives the bundle's full path.
        EXPECT_THAT(answer, HasSubstr(reasonIn(c, "New.app"))) << c.what;
        EXPECT_EQ(snapshot(home() / "Applications"), before) << c.what;
        EXPECT_EQ(namesUnder(dir_.path(), changing), around) << c.what;
        // The folder tmp is left out of the comparison of names above, so it needs a check of its
        // own.
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.what << ": the work folder stayed";
    }
    EXPECT_TRUE(host_.observed.empty());
}

// Calls the code check directly on a bundle laid out on disk, with no archive and no updater.
// Sharing the table with the archive test holds both checks to the same rules and the same
// wording.
TEST_F(Install, TheCheckOfAnUnpackedBundleFollowsItsLinksOnDiskTheSameWay) {
    int n = 0;
    for (const auto& c : linkCases) {
        if (!c.onDisk) continue;
        // Each case gets a numbered folder, so the links of one cannot influence the next. The
        // bundle is named New.app in all of them because one case climbs out and comes back in by
        // that name.
        const auto bundle =
            testing::makeBundle(dir_ / std::to_string(++n), "New.app", AppInfo::bundleId(), "1.0.1");
        for (const auto& [path, target] : c.links) {
            fs::create_directories((bundle / path).parent_path());
            // A link can be made before its target exists, or with none at all, which the loop and
            // the case with the later link rely on.
            fs::create_symlink(target, bundle / path);
        }
        // Caught by hand rather than with a throw macro, since both the error's code and its text
        // are checked.
        try {
            checkBundleCode(bundle);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), 3) << c.what;
            EXPECT_THAT(error.what(), HasSubstr(reasonIn(c, bundle.string()))) << c.what;
        }
    }
    // Plain links to a file and to folders inside, the bundle's own folder among them, pass.
    const auto bundle = testing::makeBundle(dir_ / "plain", "New.app", AppInfo::bundleId(), "1.0.1");
    fs::create_symlink("MacOS", bundle / "Contents" / "bin");
    // Climbs from Contents to the bundle's folder and comes back in through Contents, a name that
    // stays the same after installation. That is the difference from the refused
    // "../../New.app/Contents".
    fs::create_symlink("../Contents/./MacOS/merivantis-scan", bundle / "Contents" / "program");
    fs::create_symlink("..", bundle / "Contents" / "bundle");
    EXPECT_NO_THROW(checkBundleCode(bundle));
}

// An installation under way in a process of its own (work_folder_holder_main.cpp), and its
// work folder.
struct Installation {
    // The child must stay alive for as long as its folder is to count as in use, so the two are
    // kept together.
    process::Child child;
    fs::path folder;
};

// Starts one and waits for its word that it holds its folder.
std::optional<Installation> installationUnderWay() {
    process::Options options;
    options.input = true; // it holds the folder until its standard input ends
    auto child = process::Child::start(MSCAN_WORK_FOLDER_HOLDER, {}, options);
    if (!child) return std::nullopt;
    std::string line;
    char c;
    pollfd p{child->output(), POLLIN, 0};
    // Reads one byte at a time up to the line's end, which is the folder's path, and waits at most
    // ten seconds for each. After a timeout or an early end the line is incomplete; the test then
    // stops at its check that u.zip is in the folder.
    while (poll(&p, 1, 10000) == 1 && ::read(child->output(), &c, 1) == 1 && c != '\n')
        line += c;
    return Installation{std::move(*child), line};
}

// Two installations are started, and only one is killed before the updater starts. Their folders
// look alike, so the test shows that a folder whose process still lives is kept, and that it goes
// once that process is dead.
TEST_F(Install, TheNextStartRemovesTheWorkFolderOfAKilledInstallationAndNothingElse) {
    auto killed = installationUnderWay();
    auto running = installationUnderWay();
    ASSERT_TRUE(killed && running);
    ASSERT_TRUE(fs::exists(killed->folder / "u.zip")) << killed->folder;
    ASSERT_TRUE(fs::exists(running->folder / "u.zip")) << running->folder;
    killed->child.kill();
    // Waits until the process is really gone; otherwise the start below might still find its
    // folder in use.
    killed->child.wait();
    // The killed process must have left its folder behind, or the check after the start would
    // prove nothing.
    ASSERT_TRUE(fs::exists(killed->folder / "u.zip"));

    // Not ours to remove: another name, a link named as a work folder, another user's work folder.
    const auto elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    scratch::writeFile(elsewhere / "keep", "x");
    const auto link = temp() / ("mscan-" + randomUuid());
    // The link has a proper work folder name but leads elsewhere. A removal that followed it would
    // delete "keep" there, so both the link and that file are checked afterwards.
    fs::create_directory_symlink(elsewhere, link);
    // Begins like a work folder but has no UUID after "mscan-", so a match on the beginning alone
    // would wrongly remove it.
    const auto otherName = temp() / "mscan-test-kept";
    fs::create_directory(otherName);
    scratch::writeFile(otherName / "keep", "x");
    // Only root can give a folder to another user. Root also opens another user's folder (0700),
    // so there only the owner's check keeps it.
    const bool root = geteuid() == 0;
    const auto othersFolder = temp() / ("mscan-" + randomUuid());
    if (root) {
        fs::create_directory(othersFolder);
        scratch::writeFile(othersFolder / "keep", "x");
        // lchown changes the entry itself and never what a link points to. Folder and file both
        // change hands, so nothing in it belongs to the user running the test.
        ASSERT_EQ(lchown(othersFolder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((othersFolder / "keep").c_str(), 65534, 65534), 0);
    }

    // The removal happens in start(); no release is offered and no check for updates is asked for.
    makeUpdater(bundle_)->start();
    EXPECT_FALSE(fs::exists(killed->folder));
    EXPECT_TRUE(fs::exists(running->folder / "u.zip"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_TRUE(fs::exists(otherName / "keep"));
    if (root) {
        EXPECT_TRUE(fs::exists(othersFolder / "keep"));
    }

    // An installation that ends removes its own folder; killed too, the next start does.
    running->child.kill();
    running->child.wait();
    makeUpdater(bundle_)->start();
    EXPECT_FALSE(fs::exists(running->folder));
}

// These archives are correctly signed, and all but the one without a bundle unpack without
// complaint, so the refusal has to come from the later checks of identity, version and code. In
// the helper's case the main executable is a plain /bin/true, which leaves only the helper to
// object to.
TEST_F(Install, OnlyThisProgramInTheAnnouncedVersionWithCodeForThisMachineIsInstalled) {
    const auto id = AppInfo::bundleId();
    struct Case {
        const char* what;
        std::string archive, answer;
    } cases[] = {
        {"another program", testing::zipOf(bundleEntries("New.app", "org.example.other", "1.0.1")),
         "Обновяването не успя: пакетът в архива не е за тази програма"},
        {"another version inside", testing::zipOf(bundleEntries("New.app", id, "1.0.2")),
         "Обновяването не успя: пакетът в архива не е за тази програма"},
        {"no bundle", testing::zipOf({{ZipEntry::folder, "New/", "", 0755}}),
         "Обновяването не успя: архивът не може да се разопакова: записът New не е в пакет .app"},
        {"a script for an executable",
         testing::zipOf(bundleEntries("New.app", id, "1.0.1", "#!/bin/sh\necho hi\n")),
         "Обновяването не успя: проверката на кода на пакета не успя: "},
        {"code that needs a library neither the bundle nor this computer has",
         testing::zipOf(
             bundleEntries("New.app", id, "1.0.1", patched({"--add-needed", "libmscan-nowhere.so.1"}))),
         "Обновяването не успя: проверката на кода на пакета не успя: Contents/MacOS/merivantis-scan: няма "
         "libmscan-nowhere.so.1"},
        {"a root helper that looks for libraries in the bundle",
         testing::zipOf(withFile(bundleEntries("New.app", id, "1.0.1"),
                                 "New.app/Contents/MacOS/merivantis-scan-trust",
                                 patched({"--set-rpath", "$ORIGIN"}))),
         "Обновяването не успя: проверката на кода на пакета не успя: Contents/MacOS/merivantis-scan-trust: "
         "търси библиотеки в $ORIGIN, а тръгва като root"},
    };
    const auto before = snapshot(home() / "Applications");
    for (const auto& c : cases) {
        offer(c.archive);
        // Only the beginning is compared, as the answer may go on with details; the script's case
        // names no more than the step that failed.
        EXPECT_THAT(makeUpdater(bundle_)->check(true), StartsWith(c.answer)) << c.what;
        EXPECT_EQ(snapshot(home() / "Applications"), before) << c.what;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.what;
    }
}

TEST_F(Install, ABundleOutsideTheApplicationsFoldersIsNotUpdatedInPlace) {
    offer(testing::zipOf(bundleEntries("New.app", AppInfo::bundleId(), "1.0.1")));
    const std::string moveIt =
        "Има нова версия 1.0.1, но програмата не е в папка \"Applications\" и не може да се "
        "обнови сама. Преместете я там и я отворете отново.";
    // The places are a folder with another name, an Applications folder outside the home folder,
    // the platform's translocated place, and an empty path for a program with no bundle. The
    // release itself is valid, so the place alone decides the answer.
    for (const auto& place : {home() / "Downloads" / "Scan.app", dir_ / "Applications" / "Scan.app",
                              home() / "Applications" / "AppTranslocation" / "x" / "Scan.app", fs::path()}) {
        auto updater = makeUpdater(place);
        // The entry in the list only marks this case: its updater is replaced by one for a path
        // outside the home folder. A failure message still prints the path from the list.
        if (place.string().find("AppTranslocation") != std::string::npos) {
            // The platform's random read-only place for a program it does not trust yet.
            updater = makeUpdater("/private/var/folders/x/AppTranslocation/y/Scan.app");
        }
        EXPECT_EQ(updater->check(true), moveIt) << place;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Install, AnApplicationsFolderTheUserMayNotWriteToIsNamedAndLeftAlone) {
    const auto folder = home() / "Applications";
    // Read and search rights stay, so the bundle can still be found; only putting something new
    // into the folder is forbidden.
    fs::permissions(folder, fs::perms(0555));
    auto updater = makeUpdater(bundle_);
    const std::string expected =
        "Има нова версия 1.0.1, но няма права да се постави в " + folder.string() + ". Изтеглете я на ръка.";
    // The check of rights comes before anything is unpacked, so the archive does not matter here.
    const int status = scratch::asUnprivileged(
        {}, [&] { return updater->apply("1.0.1", "not read", true) == expected ? 0 : 1; });
    EXPECT_EQ(status, 0);
    // Gives the write right back, without which an ordinary user could not remove Scan.app from
    // the folder when the test's files are cleared away.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

} // namespace
} // namespace mscan
