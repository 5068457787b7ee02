/*
 * Builds the text of the diagnostics report and holds the small probes behind its lines. The
 * collect overload without a scanner takes the back-end and preferences from the controller, wraps
 * the back-end in an adapter and passes both to the full overload, which appends section after
 * section to one string. System values go through sysctl, which maps a name to a file and gives
 * empty text on failure, so an unreadable value leaves its line in place. The only state kept here
 * is the service port, an atomic that the controller writes and the report reads.
 */
#include "app/diag.h"

#include "app/app.h"
#include "app/system_facts.h"
#include "base/dates.h"
#include "base/files.h"
#include "base/preferences.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "core/log.h"
#include "scanner/default_scanner.h"
#include "scanner/ic_backend.h"
#include "setup/desktop_entry.h"
#include "setup/places.h"
#include "setup/setup.h"
#include "ui/license_record.h"

#include <atomic>
#include <optional>

namespace mscan::Diag {

namespace {

// The system values the report reads under their documented names, and where Linux keeps them.
constexpr std::string_view translatedValue = "sysctl.proc_translated";
constexpr std::string_view modelValue = "hw.model";
constexpr const char* modelFile = "/sys/class/dmi/id/product_name";
constexpr const char* linuxValues = "/proc/sys";
// A kernel value is a line; a value file larger than this gives none.
constexpr std::size_t maxValueBytes = 4096;
// Far above the few lines of the entry the program writes.
constexpr std::size_t maxMenuEntryBytes = 64 * 1024;

std::atomic<std::uint16_t> servicePort{0};

// The build's own architecture: the processor it runs on, since nothing translates it.
#if defined(__x86_64__)
constexpr std::string_view nativeArch = "Intel (x86_64)";
#elif defined(__aarch64__)
constexpr std::string_view nativeArch = "ARM (aarch64)";
#else
#error "the processor line names x86_64 and aarch64 only"
#endif

// A Linux value name ("kernel.osrelease"): its parts are the folders under /proc/sys, so a part
// is letters, digits, "_" and "-" only, never empty, "." or "..".
std::optional<std::filesystem::path> linuxValueFile(std::string_view name) {
    std::filesystem::path file = linuxValues;
    // "kernel.osrelease" splits into "kernel" and "osrelease" and ends as
    // /proc/sys/kernel/osrelease.
    for (const std::string& part : text::split(name, ".")) {
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
            if (!allowed) return std::nullopt;
        }
        // Appending an absolute path would replace what is built so far. The check above lets no
        // "/" through, so the result stays under /proc/sys.
        file /= part;
    }
    return file;
}

std::optional<std::filesystem::path> valueFile(std::string_view name) {
    if (name == modelValue) return modelFile;
    // No process runs translated here; the value has no source.
    if (name == translatedValue) return std::nullopt;
    return linuxValueFile(name);
}

void item(std::string& out, std::string_view label, std::string_view value) {
    out.append(label).append(": ").append(value).append("\n");
}

std::string stamped(std::chrono::system_clock::time_point when) {
    return dates::format(when, dates::secondsTime, dates::Zone::local);
}

// The application's back-end, asked through the report's interface.
class BackendScanner final : public Scanner {
public:
    explicit BackendScanner(ICBackend& backend) : backend_(backend) {}
    std::vector<std::string> namesForMenu() override { return backend_.namesForMenu(); }
    std::string lastScanText() override { return backend_.lastScanText(); }

private:
    // Not owned: the back-end must outlive this adapter, which collect keeps on its stack for one
    // report.
    ICBackend& backend_;
};

} // namespace

std::uint16_t port() {
    return servicePort.load();
}

void setPort(std::uint16_t port) {
    servicePort.store(port);
}

std::string sysctl(std::string_view name) {
    auto file = valueFile(name);
    if (!file) return {};
    // On Linux /sys/class/dmi/id is itself a symbolic link, so the path of the model file passes
    // through one.
    auto read = files::read(*file, maxValueBytes, files::Links::followed);
    if (!read) return {};
    // Without a zero byte find gives npos, and substr then keeps the whole content.
    std::string value = read.content.substr(0, read.content.find('\0'));
    // Kernel files end their value with a line end; it is not part of the value.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return text::fromUtf8Lossy(value);
}

bool rosetta() {
    // valueFile gives no file for this name, so sysctl returns empty text, the comparison is false
    // and arch falls to nativeArch.
    return sysctl(translatedValue) == "1";
}

std::string arch() {
    return rosetta() ? "Intel код през Rosetta" : std::string(nativeArch);
}

BundlePlace bundlePlace() {
    const Setup::Places places = Setup::Places::current();
    return {AppInfo::bundlePath(), places.home, menuStarts(places.home, places.executable)};
}

bool menuStarts(const std::filesystem::path& home, const std::filesystem::path& executable) {
    if (home.empty() || executable.empty()) return false;
    auto entry = files::read(Setup::menuEntryFor(home), maxMenuEntryBytes);
    if (!entry) return false;
    auto command = DesktopEntry::execArgument(executable.native());
    if (!command) return false;
    const DesktopEntry::Keys keys = DesktopEntry::keysOf(entry.content);
    const auto exec = keys.find("Exec");
    // The whole Exec value must equal the encoded path: an entry that starts the same executable
    // with an extra argument does not match.
    return exec != keys.end() && exec->second == *command;
}

std::string bundleText(const BundlePlace& place) {
    const std::string path = place.bundle.string();
    // Tested before the installed places, so a translocated path gets this note even when the menu
    // entry starts it.
    if (path.find("/AppTranslocation/") != std::string::npos)
        return path + " (ПУСНАТА ОТ \"Изтеглени файлове\" - преместете я в Applications)";
    // The closing "/" makes the match end at a folder name: with home /home/u,
    // /home/u/ApplicationsOld/x does not count. An empty home is ruled out first, since it would
    // leave the relative prefix "Applications/".
    const bool inHomeApplications =
        !place.home.empty() && path.starts_with((place.home / "Applications").string() + "/");
    // An empty path is never taken as installed, not even with inMenu set; the result is then the
    // note alone.
    if (!path.empty() && (path.starts_with("/Applications/") || inHomeApplications || place.inMenu))
        return path;
    return path + " (НЕ е в Applications)";
}

std::string collect(const Log* log, std::chrono::system_clock::time_point started, Scanner& scanner,
                    const Preferences& preferences) {
    // Read once, so that the printed time and its UTC offset belong to the same moment even across
    // a clock change.
    const auto now = std::chrono::system_clock::now();
    std::string out = "ДАННИ ЗА ДИАГНОСТИКА - " + AppInfo::name() + "\n";
    item(out, "Събрани на",
         stamped(now) + " (UTC" + dates::format(now, dates::utcOffset, dates::Zone::local) + ")");

    out += "\n== Програма ==\n";
    item(out, "Версия", BuildInfo::version);
    item(out, "Пакет", bundleText(bundlePlace()));
    item(out, "Пусната на", stamped(started));
    item(out, "Процесор", arch());
    int accepted = LicenseRecord::accepted();
    item(out, "Споразумение",
         accepted != 0 ? "версия " + std::to_string(accepted) + ", прието на " + LicenseRecord::acceptedAt()
                       : std::string("НЕ е прието"));

    out += "\n== Сканиране ==\n";
    // One load serves both the test and the text; the controller may set another port while the
    // report is being built.
    std::uint16_t servicePortNow = port();
    item(out, "Порт",
         servicePortNow != 0 ? std::to_string(servicePortNow) : std::string("сървърът не работи"));
    std::string choice = DefaultScanner::get(preferences);
    item(out, "Избран скенер", DefaultScanner::isAuto(choice) ? std::string("автоматично (всички)") : choice);
    std::vector<std::string> names = scanner.namesForMenu();
    item(out, "Скенери", names.empty() ? std::string("няма намерени") : text::join(names, "; "));
    std::string last = scanner.lastScanText();
    item(out, "Последно сканиране", last.empty() ? std::string("няма, откакто програмата е пусната") : last);

    out += "\n== Компютър ==\n";
    item(out, "Система", SystemFacts::osVersion());
    item(out, "Модел", sysctl(modelValue));
    item(out, "Език", SystemFacts::preferredLanguage() + ", формат " + SystemFacts::localeIdentifier());

    out += "\n== Дневник (последните редове) ==\n";
    // With a null log the heading above still stands, with nothing under it.
    if (log) out += log->tail(logTailLength);
    return out;
}

std::string collect(const Log* log, std::chrono::system_clock::time_point started) {
    App& app = App::shared();
    BackendScanner scanner(app.scanner());
    return collect(log, started, scanner, app.preferences());
}

} // namespace mscan::Diag
