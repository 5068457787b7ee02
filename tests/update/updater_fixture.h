#pragma once
// An updater of the test build in a private home (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, TMPDIR), with a
// release key pair made for the test, a real HTTPS release server on loopback and a main loop.

#include "base/concurrent_pool.h"
#include "base/preferences.h"
#include "base/run_loop.h"
#include "core/app_info.h"
#include "core/log.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"
#include "tests/update/bundles.h"
#include "tests/update/release_keys.h"
#include "tests/update/release_server.h"
#include "update/updater.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace mscan::testing {

// Records what the updater asks of the session; tests that need the real session bus use the
// application's own host.
class RecordingHost : public UpdateHost {
public:
    Token observe(std::string name, std::function<void()> posted) override {
        std::lock_guard lock(mutex_);
        observed.push_back(name);
        observer_ = std::move(posted);
        return 1;
    }
    void stopObserving(Token) override {
        std::lock_guard lock(mutex_);
        observer_ = nullptr;
    }
    void endOtherInstances() override { ++ended; }

    std::mutex mutex_;
    std::vector<std::string> observed;
    std::function<void()> observer_;
    std::atomic<int> ended{0};
};

class UpdaterFixture : public ::testing::Test {
protected:
    UpdaterFixture() {
        env_.set("HOME", home().string());
        env_.set("XDG_DATA_HOME", (home() / ".local/share").string());
        env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
        // Work folders go here, and a start clears those left here, never the machine's.
        env_.set("TMPDIR", temp().string());
        std::filesystem::create_directories(temp());
        std::filesystem::create_directories(home() / ".config");
        std::filesystem::create_directories(root());
        key_ = makeReleaseKey(dir_.path());
        scratch::writeFile(dir_ / "public.xml", key_.publicXml);
        server_ = std::make_unique<ReleaseServer>(dir_.path(), root());
        useMode("files");
    }

    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path root() const { return dir_ / "server"; }
    std::filesystem::path temp() const { return dir_ / "tmp"; }
    void useMode(const std::string& mode) {
        Preferences(AppInfo::preferencesFile()).set("updateURL", server_->url(mode));
    }

    // Makes a release of a bundle in `version` with the real release tool into the server's folder.
    // With `behaviour`, the bundle's Contents/Resources/behaviour.txt holds it.
    void publish(const std::string& version, const std::string& identifier = AppInfo::bundleId(),
                 const std::filesystem::path& executable = "/bin/true", const std::string& behaviour = "") {
        auto src = dir_ / ("src-" + version);
        std::filesystem::create_directories(src);
        auto bundle = makeBundle(src, "Scan.app", identifier, version, executable);
        if (!behaviour.empty())
            scratch::writeFile(bundle / "Contents" / "Resources" / "behaviour.txt", behaviour);
        auto result = process::run(MSCAN_RELEASE_TOOL, {bundle, version, key_.privatePem, root(),
                                                        "--public-key", dir_ / "public.xml"});
        ASSERT_EQ(result.exitStatus, 0) << result.output;
    }

    std::shared_ptr<Updater> makeUpdater(std::filesystem::path bundle, UpdaterTimings timings = {}) {
        return makeUpdater(std::move(bundle), timings, loop_, host_);
    }
    std::shared_ptr<Updater> makeUpdater(std::filesystem::path bundle, UpdaterTimings timings,
                                         MainQueue& main, UpdateHost& host) {
        UpdaterPlaces places{key_.publicXml, std::move(bundle), home(), server_->caFile()};
        return std::make_shared<Updater>(log_, main, pool_, host, places, timings);
    }

    // The requests for `file` that reached the server.
    std::size_t requestsFor(const std::string& file) const {
        std::size_t n = 0;
        for (const auto& line : server_->requests())
            n += line.find("/" + file + "?") != std::string::npos;
        return n;
    }

    scratch::TempDir dir_;
    ScopedEnvironment env_;
    ReleaseKey key_;
    std::unique_ptr<ReleaseServer> server_;
    Log log_{dir_ / "log"};
    RunLoop loop_;
    RecordingHost host_;
    // Last member: its destruction waits for every check still running, while all it uses is here.
    ConcurrentPool pool_;
};

} // namespace mscan::testing
