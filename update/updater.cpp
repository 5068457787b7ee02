#include "update/updater.h"

#include "base/preferences.h"
#include "base/semaphore.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "update/bad_versions.h"
#include "update/digest.h"
#include "update/work_folder.h"

#include <cassert>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace mscan {

namespace {

// The description cut into lines at every LF and CR (so a CR LF pair leaves only an empty line
// between, which is dropped), each trimmed of spaces and tabs, empty ones dropped.
std::vector<std::string> descriptionLines(std::string_view body) {
    std::vector<std::string> lines;
    const std::string decoded = text::fromUtf8Lossy(body);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= decoded.size(); ++i) {
        if (i == decoded.size() || decoded[i] == '\n' || decoded[i] == '\r') {
            auto line = text::trimSpaces(std::string_view(decoded).substr(start, i - start));
            if (!line.empty()) lines.push_back(std::move(line));
            start = i + 1;
        }
    }
    return lines;
}

// A time in seconds that the test build takes from the preference `key` when it sets a positive
// one; nothing in any other build.
std::optional<std::chrono::milliseconds> testSeconds(std::string_view key) {
    if (!BuildInfo::isTest) return std::nullopt;
    auto seconds = Preferences(AppInfo::preferencesFile()).number(key);
    if (!seconds || !(*seconds > 0)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000.0 + 0.5));
}

// A text that the test build takes from the preference `key` when it is set and not empty.
std::optional<std::string> testText(std::string_view key) {
    if (!BuildInfo::isTest) return std::nullopt;
    auto value = Preferences(AppInfo::preferencesFile()).string(key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

} // namespace

UpdaterPlaces UpdaterPlaces::ofThisProcess() {
    return {Updater::releaseKey(), AppInfo::bundlePath(), homeFolder(), {}};
}

Updater::Updater(Log& log, MainQueue& main, ConcurrentPool& pool, UpdateHost& host, UpdaterPlaces places,
                 UpdaterTimings timings)
    : log_(log), main_(main), pool_(pool), host_(host), places_(std::move(places)), timings_(timings) {}

Updater::~Updater() = default;

std::string Updater::releaseDirectory() {
    return testText("updateURL").value_or(std::string(BuildInfo::updateURL));
}

std::string Updater::releaseKey() {
    return testText("updatePublicKey").value_or(std::string(BuildInfo::publicKey));
}

std::chrono::milliseconds Updater::readyWait(std::chrono::milliseconds configured) {
    return testSeconds("updateReadySeconds").value_or(configured);
}

void Updater::start() {
    assert(main_.isCurrent());
    std::error_code ec;
    if (!places_.bundle.empty()) {
        auto bundle = places_.bundle.string();
        std::filesystem::remove_all(bundle + ".old", ec);
        // A ".new" is left only by an update that was cut short before its swap.
        std::filesystem::remove_all(bundle + ".new", ec);
    }
    // So is a work folder in the temporary folder, by this updater or another instance's; one
    // that an installation still holds stays.
    if (auto temp = std::filesystem::temp_directory_path(ec); !ec) removeLeftWorkFolders(temp);
    auto override = testSeconds("updateSeconds");
    schedule(override.value_or(timings_.firstDelay), override.value_or(timings_.interval));
}

void Updater::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval) {
    std::weak_ptr<Updater> weak = weak_from_this();
    main_.postAfter(delay, [weak, interval] {
        auto self = weak.lock();
        if (!self) return;
        self->checkInBackground(false);
        self->schedule(interval, interval);
    });
}

void Updater::checkInBackground(bool manual, std::function<void(std::string)> done) {
    auto self = shared_from_this();
    pool_.post([self, manual, done = std::move(done)] {
        auto result = self->check(manual);
        if (done) self->main_.post([done, result = std::move(result)] { done(result); });
    });
}

std::string Updater::check(bool manual) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return "Проверката вече тече.";
    std::string result = checkOnce(manual);
    running_ = false;
    return result;
}

std::string Updater::checkOnce(bool manual) {
    const std::string noConnection = "Няма връзка със сървъра. Опитайте по-късно.";
    auto description = get(descriptionFile, descriptionLimit);
    if (!description) return noConnection;

    auto lines = descriptionLines(*description);
    if (lines.size() < 3 || !isVersion(lines[0]))
        return "В момента няма нова версия на сървъра. Опитайте по-късно.";
    const std::string version = lines[0];
    const std::string sha = text::lowercased(lines[1]);
    if (!newer(version, BuildInfo::version)) {
        return "Няма нова версия. Вашата " + std::string(BuildInfo::version) + " е последната.";
    }
    for (const auto& bad : BadVersions::all()) {
        if (bad == version) {
            return "Версия " + version +
                   " не тръгна на този компютър. Изпратете данните от \"Диагностика\" на " +
                   std::string(AppInfo::supportAddress) + ".";
        }
    }
    if (!signatureOk(places_.publicKey, version, sha, lines[2])) {
        log_.add("Новата версия " + version + " не е приета: подписът не е верен.");
        return "Новата версия не е приета: подписът не е верен.";
    }

    auto archive = get(archiveFile, archiveLimit);
    if (!archive) return noConnection;
    if (sha256Hex(*archive) != sha) return "Новата версия още се качва на сървъра. Опитайте по-късно.";
    if (busy()) return "В момента се сканира. Опитайте отново, когато сканирането свърши.";

    try {
        return apply(version, *archive, manual);
    } catch (const std::exception& error) {
        // UpdateError as a rule; a file operation of the library (the temporary folder, say) or a
        // lack of memory ends the installation the same way instead of the process.
        log_.error("обновяване", error);
        return "Обновяването не успя: " + std::string(error.what());
    }
}

void Updater::onMainAndWait(const std::function<void()>& task) {
    if (main_.isCurrent()) {
        task();
        return;
    }
    // Shared with the posted task: a main queue that runs it late finds it still there.
    auto done = std::make_shared<Semaphore>(0);
    main_.post([task, done] {
        task();
        done->release();
    });
    done->acquire();
}

} // namespace mscan
