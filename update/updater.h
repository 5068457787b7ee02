#pragma once
// The self-updater: looks for a new release on the maker's server once a day and when the user
// asks, downloads it, proves it with the release signature and its digest, and installs it in
// place of the running bundle, rolling back a version that does not start.

#include "base/concurrent_pool.h"
#include "base/main_queue.h"
#include "core/log.h"
#include "update/update_host.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mscan {

struct UpdaterTimings {
    std::chrono::milliseconds firstDelay{std::chrono::seconds(300)}; // from start() to the first check
    std::chrono::milliseconds interval{std::chrono::seconds(86400)}; // between later checks
    std::chrono::milliseconds request{
        std::chrono::seconds(60)};                             // a download that stays silent this long ends
    std::chrono::milliseconds wait{std::chrono::seconds(120)}; // a whole download at most
    std::chrono::milliseconds ready{std::chrono::seconds(60)}; // for the new version to say it runs
};

// Where the updater works; the defaults are this process's own.
struct UpdaterPlaces {
    // The release key (XML key-value form) that signs the releases.
    std::string publicKey;
    // The running bundle, replaced by an update.
    std::filesystem::path bundle;
    // The user's home folder, whose "Applications" may hold the bundle.
    std::filesystem::path home;
    // Trust anchors for the release server in a PEM file; the system's store when empty.
    std::filesystem::path caFile;

    static UpdaterPlaces ofThisProcess();
};

// An installation failure, thrown by apply(): the domain "Updater", a code and a description
// for the user.
class UpdateError : public std::exception {
public:
    UpdateError(int code, std::string description) : code_(code), description_(std::move(description)) {}
    int code() const { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    int code_;
    std::string description_;
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    static constexpr std::size_t descriptionLimit = 10000;  // "version.txt"
    static constexpr std::size_t archiveLimit = 52'428'800; // "MerivantisScanMac.zip", 50 MiB
    static constexpr std::string_view descriptionFile = "version.txt";
    static constexpr std::string_view archiveFile = "MerivantisScanMac.zip";

    // No network activity. Use through a shared_ptr: timers and background checks hold it.
    Updater(Log& log, MainQueue& main, ConcurrentPool& pool, UpdateHost& host,
            UpdaterPlaces places = UpdaterPlaces::ofThisProcess(), UpdaterTimings timings = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Hooks set by the controller before start(). busy runs on the check's worker thread,
    // beforeRestart and restore on the main thread, quitForUpdate is posted to the main queue once
    // the new version runs.
    std::function<bool()> busy = [] { return false; };
    std::function<void()> beforeRestart = [] {};
    std::function<void()> restore = [] {};
    std::function<void()> quitForUpdate = [] {};

    // Main thread, once: removes what a previous update left beside the bundle and the work
    // folders that no running installation holds (update/work_folder.h), and starts the check
    // timer.
    void start();
    // Runs check(manual) on the pool, then `done` with its text on the main queue.
    void checkInBackground(bool manual, std::function<void(std::string)> done = {});
    // The whole check, download and installation; blocks for as long as they take. The text for
    // the user; empty when there is nothing to tell. Never on the main thread.
    std::string check(bool manual);
    // The body of `file` in the release folder when the server answers 200 with at most `max`
    // bytes; nothing otherwise (no connection, another status, a redirect, a larger body, no
    // answer in time).
    std::optional<std::string> get(std::string_view file, std::size_t max);
    // Installs the verified `archive` of `version`: unpacks it, checks the bundle, swaps it in,
    // starts it and waits for it. Throws UpdateError; returns the text for the user.
    std::string apply(const std::string& version, const std::string& archive, bool manual);

    // Whether `signature` (Base64, from the third line of "version.txt") verifies over `version`
    // and the lower-case digest `sha` with the release key `publicKey` (XML key-value form).
    // No side effects; the caller logs a refusal.
    static bool signatureOk(std::string_view publicKey, std::string_view version, std::string_view sha,
                            std::string_view signature);
    // At least two "."-separated pieces (empty ones dropped), each a decimal integer of 64 signed
    // bits with an optional sign.
    static bool isVersion(std::string_view text);
    // Whether `a` is a later version than `b`, piece by piece as integers (a piece that does not
    // read, or is missing, counts as 0).
    static bool newer(std::string_view a, std::string_view b);

    // The release folder: the test build's "updateURL" preference when set, else BuildInfo's.
    static std::string releaseDirectory();
    // The release key: the test build's "updatePublicKey" preference (XML key-value form) when
    // set, else BuildInfo's. A test makes its own pair; the maker's private half stays with them.
    static std::string releaseKey();
    // How long a new version has to say that it runs: the test build's "updateReadySeconds" when
    // positive, else `configured`.
    static std::chrono::milliseconds readyWait(std::chrono::milliseconds configured);

private:
    std::string checkOnce(bool manual);
    void schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval);
    // Runs `task` on the main thread and waits for it to return.
    void onMainAndWait(const std::function<void()>& task);

    Log& log_;
    MainQueue& main_;
    ConcurrentPool& pool_;
    UpdateHost& host_;
    UpdaterPlaces places_;
    UpdaterTimings timings_;
    std::atomic<bool> running_{false};
};

} // namespace mscan
