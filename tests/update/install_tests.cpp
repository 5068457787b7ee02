// The installation's refusals: what a release archive may not hold, a bundle that is not this
// program in the announced version, code that is not a program of this machine, and a bundle in
// no applications folder. None of them touches the running bundle.

#include "base/files.h"
#include "core/build_info.h"
#include "tests/update/updater_fixture.h"
#include "tests/update/zip_maker.h"
#include "update/bad_versions.h"
#include "update/digest.h"

#include <gmock/gmock.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ZipEntry;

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
    testing::patchedCopy("/bin/true", dir / "true", {arguments});
    return scratch::readFile(dir / "true");
}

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
    auto result = process::run("/usr/bin/python3", {"-c",
                                                    "import sys, zipfile\n"
                                                    "z = zipfile.ZipFile(sys.argv[1], 'a')\n"
                                                    "i = zipfile.ZipInfo('New.app/Contents/tty')\n"
                                                    "i.create_system = 3\n"
                                                    "i.external_attr = 0o020666 << 16\n"
                                                    "z.writestr(i, b'')\n"
                                                    "z.close()\n",
                                                    dir / "a.zip"});
    if (result.exitStatus != 0) throw std::runtime_error(result.output);
    return scratch::readFile(dir / "a.zip");
}

class Install : public testing::UpdaterFixture {
protected:
    Install() {
        env_.set("TMPDIR", (dir_ / "tmp").string());
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(home() / "Applications");
        bundle_ = testing::makeBundle(home() / "Applications", "Scan.app", AppInfo::bundleId(), "1.0.0");
    }
    // Puts `archive` on the server as release `version`, correctly signed.
    void offer(const std::string& archive, const std::string& version = "1.0.1") {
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
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
             ++it) {
            auto name = it->path().lexically_relative(folder).string();
            if (it->is_symlink()) {
                items.push_back(name + "->" + fs::read_symlink(it->path()).string());
            } else if (it->is_regular_file()) {
                items.push_back(name + ":" + scratch::readFile(it->path()));
            } else {
                items.push_back(name + "/");
            }
        }
        std::sort(items.begin(), items.end());
        return items;
    }

    fs::path bundle_;
};

TEST_F(Install, ArchivesThatReachOutsideTheOneBundleInstallNothing) {
    const auto id = AppInfo::bundleId();
    auto with = [&](std::vector<ZipEntry> extra) {
        auto entries = bundleEntries("New.app", id, "1.0.1");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return testing::zipOf(entries);
    };
    const auto outside = dir_ / "escaped";
    auto twoBundles = bundleEntries("New.app", id, "1.0.1");
    for (auto& e : bundleEntries("Other.app", id, "1.0.1"))
        twoBundles.push_back(e);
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
        {"a file beside the bundle", with({{ZipEntry::file, "README", "x"}}), "извън пакета"},
        {"a device", withDevice(with({})), "не е файл, папка или връзка"},
        {"a set-user bit", with({{ZipEntry::file, "New.app/Contents/MacOS/helper", "x", 04755}}),
         "права на друг потребител"},
        {"no archive at all", "PK not really", "разопакова"},
    };
    const auto before = snapshot(home() / "Applications");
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
    for (const auto& place : {home() / "Downloads" / "Scan.app", dir_ / "Applications" / "Scan.app",
                              home() / "Applications" / "AppTranslocation" / "x" / "Scan.app", fs::path()}) {
        auto updater = makeUpdater(place);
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
    fs::permissions(folder, fs::perms(0555));
    auto updater = makeUpdater(bundle_);
    const std::string expected =
        "Има нова версия 1.0.1, но няма права да се постави в " + folder.string() + ". Изтеглете я на ръка.";
    // The check of rights comes before anything is unpacked, so the archive does not matter here.
    const int status = scratch::asUnprivileged(
        {}, [&] { return updater->apply("1.0.1", "not read", true) == expected ? 0 : 1; });
    EXPECT_EQ(status, 0);
    fs::permissions(folder, fs::perms(0755));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

} // namespace
} // namespace mscan
