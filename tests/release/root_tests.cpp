// The release as a user meets it, on systems that never built it: the release archive of each
// bundle, made by the release tool, unpacked into a home of the test's own and started inside a
// minimal root of Debian 12 and of Debian 13 that holds only what a release leaves to the system
// and SANE (make_root.sh), on the X server and session bus of the test. The windows are answered
// with the keyboard, curl takes the API over TLS and three pages of a scan of SANE's test
// backend, and SIGTERM ends the agent. The test bundle also serves on Wayland (a compositor of the
// test's own, without a screen), and one root sees a self-update from 1.0.0 to 1.0.1, self-contained
// both.
#include "base/base64.h"
#include "base/files.h"
#include "base/preferences.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/instances.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
#include "tests/app/desktop_user.h"
#include "tests/core/environment.h"
#include "tests/update/bundles.h"
#include "tests/update/release_keys.h"
#include "tests/update/release_server.h"
#include "update/bundle_info.h"
#include "update/unpack.h"

#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <map>

namespace mscan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window or a log line that a step waits for; the steps take well under a second on this
// machine, the first start in a root a few.
constexpr auto stepLimit = 30s;
const std::string testScanner = "Noname frontend-tester";

struct Variant {
    const char* name; // the bundle's name, also its windows' titles
    const char* bundleId;
};
const Variant production{"MERIVANTIS Scan for Mac", "bg.oskerun.MerivantisScan"};
const Variant testBuild{"MERIVANTIS Scan for Mac TEST", "bg.oskerun.MerivantisScan.test"};

fs::path buildBundle(const Variant& variant) {
    return AgentHome::bundleFolder() / (std::string(variant.name) + ".app");
}

// The root of `suite`, made once per machine; empty with `why` set where none can be made.
fs::path rootOf(const std::string& suite, std::string& why) {
    static std::map<std::string, std::pair<fs::path, std::string>> made;
    auto known = made.find(suite);
    if (known == made.end()) {
        process::Options options;
        options.discardErrors = false;
        auto result = process::run(MSCAN_RELEASE_TESTS "/make_root.sh", {suite}, options);
        std::pair<fs::path, std::string> entry;
        auto lines = text::split(result.output, "\n", true);
        if (result.exitStatus == 0 && !lines.empty()) {
            entry.first = text::trimWhitespaceAndNewlines(lines.back());
        } else {
            entry.second = "no " + suite + " root (make_root.sh " + std::to_string(result.exitStatus) +
                           "): " + (lines.empty() ? result.error : lines.back());
        }
        known = made.emplace(suite, entry).first;
    }
    why = known->second.second;
    return known->second.first;
}

// The release archives, made once for every case by the release tool from the build's bundles,
// with a key pair made for the test: each bundle at 1.0.0, and the test bundle at 1.0.1.
struct Releases {
    scratch::TempDir dir;
    ReleaseKey key;

    Releases() {
        key = makeReleaseKey(dir.path());
        scratch::writeFile(dir / "public.xml", key.publicXml);
        make(buildBundle(production), "prod-1.0.0", "1.0.0");
        make(buildBundle(testBuild), "test-1.0.0", "1.0.0");
        const auto next = dir / "src" / (std::string(testBuild.name) + ".app");
        fs::create_directories(next.parent_path());
        fs::copy(buildBundle(testBuild), next, fs::copy_options::recursive);
        setBundleVersion(next, "1.0.0", "1.0.1");
        make(next, "test-1.0.1", "1.0.1");
    }
    void make(const fs::path& bundle, const std::string& name, const std::string& version) {
        auto made = process::run(MSCAN_RELEASE_TOOL, {bundle, version, key.privatePem, dir / name,
                                                      "--public-key", dir / "public.xml"});
        if (made.exitStatus != 0) throw std::runtime_error("release " + name + ": " + made.output);
    }
    fs::path folder(const std::string& name) const { return dir / name; }
    std::string archive(const std::string& name) const {
        return scratch::readFile(dir / name / "MerivantisScanMac.zip");
    }
};

// What the process `pid` has mapped: the path of every library it loaded.
std::string mapped(pid_t pid) {
    return scratch::readFile("/proc/" + std::to_string(pid) + "/maps");
}

// A Wayland compositor of the test's own, without a screen (weston's headless backend), its socket
// in a runtime folder under /tmp, which the roots see.
class Compositor {
public:
    static constexpr const char* weston = "/usr/bin/weston";
    static constexpr const char* socket = "wayland-mscan-test";

    explicit Compositor(const fs::path& runtime) : runtime_(runtime) {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        process::Options options;
        options.environment["XDG_RUNTIME_DIR"] = runtime_.string();
        weston_ = process::Child::start(
            weston, {"--backend=headless-backend.so", std::string("--socket=") + socket, "--idle-time=0"},
            options);
    }
    // Whether its socket is there to connect to.
    bool ready() const { return weston_ && fs::exists(runtime_ / socket); }
    const fs::path& runtime() const { return runtime_; }

private:
    fs::path runtime_;
    std::optional<process::Child> weston_;
};

class InRoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { releases_ = new Releases(); }
    static void TearDownTestSuite() {
        delete releases_;
        releases_ = nullptr;
    }

    void useRoot(const std::string& suite) {
        std::string why;
        root_ = rootOf(suite, why);
        if (root_.empty()) GTEST_SKIP() << why;
        if (!user_.connected()) GTEST_SKIP() << "no X display";
        // The scanners of the demo: one test scanner with a picture on its pages.
        files::replaceAtomically(home_.root() / "sane" / "dll.conf", "test\n");
        files::replaceAtomically(home_.root() / "sane" / "test.conf",
                                 "number_of_devices 1\ngeometry_max 300\ntest-picture \"Color pattern\"\n");
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& line : messages())
            std::cerr << "log: " << line << "\n";
        for (const auto& window : user_.screen().windows())
            std::cerr << "window " << window.id << ": " << window.title << "\n";
    }

    // The archive unpacked as a user's file manager does, into `folder`; the bundle's path.
    fs::path unpack(const std::string& release, const fs::path& folder) {
        fs::create_directories(folder);
        return unpackBundle(releases_->archive(release), folder);
    }
    // The bundle's program, started inside the root with the test's environment.
    std::unique_ptr<AgentProcess> start(const fs::path& bundle, std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv{root_.string(),
                                      (bundle / "Contents" / "MacOS" / "merivantis-scan").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<AgentProcess>(MSCAN_RELEASE_TESTS "/in_root.sh", argv);
    }

    fs::path dataDir() const { return home_.root() / "data" / variant_->name; }
    std::vector<std::string> messages() const { return logMessages(dataDir() / "log" / "scan.log"); }
    bool logHas(const std::string& message) const {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    bool waitForLog(const std::string& message) {
        return eventually([&] { return logHas(message); }, stepLimit);
    }
    int count(const std::string& message) const {
        auto all = messages();
        return static_cast<int>(std::count(all.begin(), all.end(), message));
    }
    // GET `path` of the agent over TLS, trusting its CA file alone.
    process::Result get(const std::string& path) {
        return process::run("/usr/bin/curl",
                            {"--silent", "--show-error", "--fail", "--max-time", "60", "--cacert",
                             (dataDir() / "tls" / "ca.pem").string(), "https://localhost:10111" + path});
    }
    void picture(const std::string& what) {
        const char* folder = getenv("MSCAN_SCREENSHOTS");
        const auto file = fs::path(folder ? folder : home_.root().c_str()) / ("release-" + what + ".png");
        EXPECT_TRUE(ShownWindows::screenshot(file)) << file;
        std::cout << "screenshot: " << file.string() << "\n";
    }

    // A newcomer's first start from the unpacked archive, through the move offer ("Не сега"), the
    // agreement and the trust question, to the API, three pages of a scan and the end.
    void firstStartThroughAScan(const std::string& suite, const Variant& variant,
                                const std::string& release) {
        variant_ = &variant;
        useRoot(suite);
        if (IsSkipped()) return;
        const std::string name = variant.name;
        const auto bundle = unpack(release, home_.root() / "home" / "Downloads");
        ASSERT_TRUE(fs::exists(bundle / "Contents" / "Frameworks" / "libQt6Core.so.6"));
        // As on a GNOME desktop, where Qt takes the GTK theme: the bundle's plugin, the root's GTK.
        ScopedEnvironment env;
        env.set("QT_QPA_PLATFORMTHEME", "gtk3");
        auto agent = start(bundle);
        ASSERT_TRUE(agent->started());

        auto offer = user_.waitForWindow(name, {}, stepLimit);
        ASSERT_TRUE(offer) << "no move offer";
        ASSERT_TRUE(user_.type(*offer, {"Escape"}));
        ASSERT_TRUE(waitForLog("Преместването в Applications - отказано."));
        auto agreement = user_.waitForWindow(name + " 1.0.0", {}, stepLimit);
        ASSERT_TRUE(agreement) << "no agreement";
        ASSERT_TRUE(user_.type(*agreement, {"Tab", "space", "Return"}));
        ASSERT_TRUE(waitForLog("Прието споразумение, версия 1."));
        ASSERT_TRUE(waitForLog("HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1)."));

        // The trust question over the main window; certutil from the bundle writes the NSS
        // database (the root has none of its own), and no administrator can be asked there (no
        // pkexec): the agent says that the browsers will reach it all the same.
        std::vector<xcb_window_t> shown;
        ASSERT_TRUE(user_.waitUntil([&] { return (shown = user_.titled(name)).size() == 2; }, stepLimit));
        picture(suite + "-" + (variant_ == &production ? "prod" : "test") + "-trust-question");
        ASSERT_TRUE(user_.type(shown[1], {"Return"}));
        ASSERT_TRUE(eventually(
            [&] { return logHas("Сертификатът е доверен в браузърите, но не и в системното хранилище."); },
            stepLimit));
        auto told = user_.waitForWindow(name, {shown[0], shown[1]}, stepLimit);
        ASSERT_TRUE(told);
        ASSERT_TRUE(user_.type(*told, {"Return"}));
        ASSERT_TRUE(user_.waitUntilGone(*told, stepLimit));
        EXPECT_TRUE(fs::exists(home_.root() / "home" / ".pki" / "nssdb" / "cert9.db"));

        auto status = get("/status");
        EXPECT_EQ(status.exitStatus, 0) << status.output;
        ASSERT_TRUE(waitForLog("Скенер намерен: " + testScanner + " (virtual)."));
        auto list = get("/devicelist");
        EXPECT_EQ(list.exitStatus, 0) << list.output;
        EXPECT_NE(list.output.find(testScanner), std::string::npos) << list.output;
        auto scan = get("/scan?source=0&format=jpg&pixeltype=2&resolution=75");
        EXPECT_EQ(scan.output, "ok");
        for (int page = 0; page < 3; ++page) {
            auto next = get("/next");
            ASSERT_EQ(next.exitStatus, 0) << next.output;
            ASSERT_GE(next.output.size(), 2u);
            auto bytes = base64::decode(std::string_view(next.output).substr(1, next.output.size() - 2));
            ASSERT_TRUE(bytes && bytes->size() > 3) << next.output.substr(0, 80);
            EXPECT_EQ((*bytes)[0], 0xFF);
            EXPECT_EQ((*bytes)[1], 0xD8) << "page " << page << " is no JPEG";
        }
        picture(suite + "-" + (variant_ == &production ? "prod" : "test") + "-main-window");
        // Qt, its X11 platform and its GTK theme are the bundle's own.
        const auto libraries = mapped(agent->pid());
        EXPECT_NE(libraries.find((bundle / "Contents/Frameworks/plugins/platforms/libqxcb.so").string()),
                  std::string::npos);
        EXPECT_NE(libraries.find((bundle / "Contents/Frameworks/libQt6Core.so.6").string()),
                  std::string::npos);

        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitExit(20s), 0);
        EXPECT_EQ(messages().back(), "Край.");
    }

    void servesOnWayland(const std::string& suite);

    inline static Releases* releases_ = nullptr;
    AgentHome home_{AgentHome::Visit::first};
    DesktopUser user_;
    fs::path root_;
    const Variant* variant_ = &testBuild;
};

TEST_F(InRoot, Debian12ProductionFromTheArchiveThroughTheDialogsToAScan) {
    firstStartThroughAScan("bookworm", production, "prod-1.0.0");
}
TEST_F(InRoot, Debian12TestBuildFromTheArchiveThroughTheDialogsToAScan) {
    firstStartThroughAScan("bookworm", testBuild, "test-1.0.0");
}
TEST_F(InRoot, Debian13ProductionFromTheArchiveThroughTheDialogsToAScan) {
    firstStartThroughAScan("trixie", production, "prod-1.0.0");
}
TEST_F(InRoot, Debian13TestBuildFromTheArchiveThroughTheDialogsToAScan) {
    firstStartThroughAScan("trixie", testBuild, "test-1.0.0");
}

// On a Wayland desktop: a returning user's agent (its bundle in ~/Applications, no window to
// answer) draws through the bundle's Wayland platform and serves.
void InRoot::servesOnWayland(const std::string& suite) {
    variant_ = &testBuild;
    useRoot(suite);
    if (IsSkipped()) return;
    if (access(Compositor::weston, X_OK) != 0) GTEST_SKIP() << "no " << Compositor::weston;
    AgentHome::acceptAgreement(dataDir(), 1);
    fs::create_directories(home_.root() / "config");
    Preferences(home_.root() / "config" / (std::string(testBuild.bundleId) + ".conf")).set("skipTrust", true);
    const auto bundle = unpack("test-1.0.0", home_.root() / "home" / "Applications");
    Compositor compositor(home_.root() / "runtime");
    ASSERT_TRUE(eventually([&] { return compositor.ready(); }, stepLimit)) << "weston did not start";
    ScopedEnvironment env;
    env.set("XDG_RUNTIME_DIR", compositor.runtime().string());
    env.set("WAYLAND_DISPLAY", Compositor::socket);
    env.set("QT_QPA_PLATFORM", "wayland");
    env.unset("DISPLAY");

    auto agent = start(bundle);
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(waitForLog("HTTPS сървърът слуша на порт 10111 (127.0.0.1 и ::1)."));
    auto status = get("/status");
    EXPECT_EQ(status.exitStatus, 0) << status.output;
    EXPECT_NE(mapped(agent->pid())
                  .find((bundle / "Contents/Frameworks/plugins/platforms/libqwayland-generic.so").string()),
              std::string::npos);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitExit(20s), 0);
    EXPECT_EQ(messages().back(), "Край.");
}

TEST_F(InRoot, Debian12TestBuildServesOnWayland) {
    servesOnWayland("bookworm");
}
TEST_F(InRoot, Debian13TestBuildServesOnWayland) {
    servesOnWayland("trixie");
}

// The release tool packs an unpacked release again as it is, and refuses it, writing nothing, once
// one of the libraries it carries is taken out.
TEST_F(InRoot, TheReleaseToolRefusesAReleaseWithOneOfItsLibrariesTakenOut) {
    variant_ = &production;
    const auto bundle = unpack("prod-1.0.0", home_.root() / "unpacked");
    const auto out = home_.root() / "out";
    auto again = process::run(MSCAN_RELEASE_TOOL, {bundle, "1.0.0", releases_->key.privatePem, out,
                                                   "--public-key", releases_->dir / "public.xml"});
    ASSERT_EQ(again.exitStatus, 0) << again.output;
    EXPECT_EQ(releases_->archive("prod-1.0.0").size(),
              scratch::readFile(out / "MerivantisScanMac.zip").size());
    fs::remove_all(out);

    fs::remove(bundle / "Contents" / "Frameworks" / "libQt6Gui.so.6");
    auto refused = process::run(MSCAN_RELEASE_TOOL, {bundle, "1.0.0", releases_->key.privatePem, out,
                                                     "--public-key", releases_->dir / "public.xml"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.output.find("Contents/MacOS/merivantis-scan: няма libQt6Gui.so.6"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("Contents/Frameworks/plugins/platforms/libqxcb.so: няма libQt6Gui.so.6"),
              std::string::npos)
        << refused.output;
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
}

// A returning user's agent in ~/Applications finds release 1.0.1 on an HTTPS server of the test
// (trusted through the root's own CA file), installs it and hands over to it.
TEST_F(InRoot, Debian13SelfUpdateFromOneSelfContainedReleaseToTheNext) {
    variant_ = &testBuild;
    useRoot("trixie");
    if (IsSkipped()) return;
    AgentHome::acceptAgreement(dataDir(), 1);
    fs::create_directories(home_.root() / "config");
    const auto bundle = unpack("test-1.0.0", home_.root() / "home" / "Applications");
    fs::create_directories(home_.root() / "server");
    for (const auto& file : {"MerivantisScanMac.zip", "version.txt"})
        fs::copy_file(releases_->folder("test-1.0.1") / file, home_.root() / "server" / file);
    // Taken down once the old version has it: the new one would install it again.
    scratch::writeFile(home_.root() / "server" / "version.txt.mode", "once");
    ReleaseServer server(home_.root(), home_.root() / "server");
    Preferences prefs(home_.root() / "config" / (std::string(testBuild.bundleId) + ".conf"));
    prefs.set("skipTrust", true);
    prefs.set("updateURL", server.url("files"));
    prefs.set("updateSeconds", "1");
    prefs.set("updatePublicKey", releases_->key.publicXml);
    prefs.set("updateReadySeconds", "20");
    ScopedEnvironment env;
    env.set("MSCAN_ROOT_BINDS", server.caFile().string() + ":/etc/ssl/certs/ca-certificates.crt");
    env.set("TMPDIR", (home_.root() / "tmp").string());
    fs::create_directories(home_.root() / "tmp");

    auto old = start(bundle, {"/tray"});
    ASSERT_TRUE(old->started());
    ASSERT_TRUE(eventually([&] { return logHas("Изход - новата версия тръгна."); }, 60s));
    EXPECT_EQ(old->waitExit(20s), 0);
    auto info = readBundleInfo(bundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.0.1");
    EXPECT_TRUE(fs::exists(bundle / "Contents" / "Frameworks" / "libQt6Core.so.6"));
    EXPECT_TRUE(logHas("Обновяване от версия 1.0.0 на 1.0.1."));

    std::optional<pid_t> next;
    for (const auto& instance : Instances(testBuild.bundleId).running()) {
        if (instance.pid != old->pid()) next = instance.pid;
    }
    ASSERT_TRUE(next) << "the new version is not on the bus";
    kill(*next, SIGTERM);
    EXPECT_TRUE(processEnds(*next, 20s));
    EXPECT_EQ(messages().back(), "Край.");
    EXPECT_EQ(count("Край."), 2);
}

} // namespace
} // namespace mscan::testing
