#include "tls/linux_trust_store.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "tls/browser_processes.h"
#include "tls/certutil_listing.h"
#include "tls/certutil_tool.h"
#include "tls/nss_databases.h"
#include "tls/openssl_handles.h"
#include "tls/pkexec_status.h"
#include "tls/system_anchor.h"
#include "tls/trust_failure.h"
#include "tls/trust_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/pem.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr const char* helperName = "merivantis-scan-trust";
// The helper's second form: it takes this user's file out of the machine's store.
constexpr const char* helperRemove = "--remove";
// A nickname holds one certificate for every CA made on this computer under that name; clearing
// them stops after this many, should certutil keep listing one it does not delete.
constexpr int maxCertificatesOfOneName = 32;

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) return account->pw_dir;
    return {};
}

// A program of our own bundle. The path pkexec runs as root never comes from anything but where
// this program itself lies.
fs::path besideThisProgram(const char* name) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path() / name;
}

// The certutil a release carries, for desktops that have none; else the system's.
fs::path certutilToRun() {
    auto carried = besideThisProgram("certutil");
    std::error_code error;
    if (!carried.empty() && fs::is_regular_file(carried, error)) return carried;
    return "/usr/bin/certutil";
}

// An XDG folder of the environment (only an absolute one counts), else `fallback`.
fs::path xdgFolder(const char* variable, const fs::path& fallback) {
    const char* folder = std::getenv(variable);
    return folder && *folder == '/' ? fs::path(folder) : fallback;
}

fs::path temporaryRoot() {
    if (const char* folder = std::getenv("TMPDIR"); folder && *folder) return folder;
    return "/tmp";
}

// A folder of this process's own (0700) holding the CA for the tools to read, gone with its owner.
class CaFile {
public:
    CaFile(X509* ca, const fs::path& root) {
        std::string pattern = (root / "merivantis-scan-trust-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error_ = pattern + ": " + std::strerror(errno);
            return;
        }
        folder_ = pattern;
        ossl::Unique<BIO> bio(BIO_new(BIO_s_mem()));
        char* data = nullptr;
        if (!bio || PEM_write_bio_X509(bio.get(), ca) != 1) {
            error_ = "PEM";
            return;
        }
        long length = BIO_get_mem_data(bio.get(), &data);
        if (!files::replaceAtomically(file(), std::string_view(data, static_cast<std::size_t>(length)), 0600,
                                      &error_)) {
            return;
        }
        ok_ = true;
    }
    ~CaFile() {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    CaFile(const CaFile&) = delete;
    CaFile& operator=(const CaFile&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    fs::path file() const { return folder_ / "ca.pem"; }

private:
    fs::path folder_;
    std::string error_;
    bool ok_ = false;
};

struct Failures {
    std::optional<TrustFailure> first;
    std::vector<std::string> sentences;

    void add(TrustFailure failure, std::string sentence) {
        if (!first) first = failure;
        sentences.push_back(std::move(sentence));
    }
    int status() const { return first ? static_cast<int>(*first) : 0; }
    std::string text() const { return text::join(sentences, " "); }
};

// The databases the browsers read: those that exist, and Chromium's, to be made, when Chromium is
// installed (or no browser has a database yet) and has none of its own in either of its places. It
// reads the older place first, so making it there would hide a newer one that it already keeps.
struct BrowsersDatabases {
    std::vector<NssDatabase> found;
    std::optional<NssDatabase> toMake;
};

UserFolders userFolders(const LinuxTrustSettings& settings) {
    return {settings.home, settings.dataHome, settings.configHome};
}

BrowsersDatabases browsersDatabases(const LinuxTrustSettings& settings) {
    BrowsersDatabases databases{nssDatabases::find(userFolders(settings)), std::nullopt};
    if (!nssDatabases::chromiumHasOne(userFolders(settings)) &&
        (databases.found.empty() || chromiumInstalls::installed(settings.chromium, settings.dataHome))) {
        databases.toMake =
            NssDatabase{nssDatabases::chromiumDefault(settings.home), true, BrowserFamily::chromium};
    }
    return databases;
}

bool holds(const CertutilTool& certutil, const NssDatabase& database, const std::string& nickname, X509* ca) {
    auto listed = certutil.list(database, nickname);
    return listed.ok && certutilListing::holdsTrusted(listed.output, ca);
}

// Deletes every certificate filed under `nickname`: ours, and the older CAs of this computer,
// which share its name. The failing run when certutil would not delete one.
std::optional<CertutilTool::Run> removeAll(const CertutilTool& certutil, const NssDatabase& database,
                                           const std::string& nickname) {
    for (int i = 0; i < maxCertificatesOfOneName; ++i) {
        auto listed = certutil.list(database, nickname);
        if (!listed.ok || certutilListing::parse(listed.output).empty()) return std::nullopt;
        auto removed = certutil.remove(database, nickname);
        if (!removed.ok) return removed;
    }
    return std::nullopt;
}

// Chromium's database as Chromium makes it: an empty one without a password, in a folder only its
// owner may enter.
CertutilTool::Run make(const CertutilTool& certutil, const NssDatabase& database) {
    std::error_code error;
    fs::create_directories(database.folder, error);
    fs::permissions(database.folder, fs::perms::owner_all, error);
    return certutil.create(database);
}

// Runs the administrator's helper through pkexec; the failure, with what pkexec or the helper said.
struct HelperRun {
    std::optional<TrustFailure> failure;
    std::string output;
};

HelperRun runHelper(const LinuxTrustSettings& settings, const std::string& argument) {
    if (::access(settings.pkexec.c_str(), X_OK) != 0) return {TrustFailure::pkexecMissing, {}};
    process::Options options;
    options.timeout = settings.timings.pkexec;
    auto result = process::run(settings.pkexec, {settings.helper.string(), argument}, options);
    std::string output = text::trimWhitespaceAndNewlines(text::fromUtf8Lossy(result.output));
    // Nobody answered the administrator's prompt in all that time.
    if (result.timedOut) return {TrustFailure::promptDismissed, output};
    if (!result.started) return {TrustFailure::pkexecMissing, output};
    if (result.exitStatus != 0) return {pkexecStatus::failure(result.exitStatus, output), output};
    return {std::nullopt, output};
}

std::vector<std::string> toRestart(const fs::path& home, const std::set<BrowserFamily>& written) {
    std::vector<std::string> names;
    if (written.empty()) return names;
    for (const auto& browser : browserProcesses::running(home))
        if (written.count(browser.family)) names.push_back(browser.name);
    return names;
}

} // namespace

LinuxTrustStore::LinuxTrustStore(LinuxTrustSettings settings) : settings_(std::move(settings)) {
    const bool ownHome = settings_.home.empty();
    if (ownHome) settings_.home = homeFolder();
    if (settings_.dataHome.empty()) {
        const fs::path standard = settings_.home / ".local/share";
        settings_.dataHome = ownHome ? xdgFolder("XDG_DATA_HOME", standard) : standard;
    }
    if (settings_.configHome.empty()) {
        const fs::path standard = settings_.home / ".config";
        settings_.configHome = ownHome ? xdgFolder("XDG_CONFIG_HOME", standard) : standard;
    }
    if (settings_.helper.empty()) settings_.helper = besideThisProgram(helperName);
    if (settings_.certutil.empty()) settings_.certutil = certutilToRun();
    if (settings_.temporaryFolder.empty()) settings_.temporaryFolder = temporaryRoot();
    if (settings_.record.empty()) settings_.record = TrustRecord::file();
}

// `server` has no say: the browsers check it against the CA, which LocalCert keeps in step.
TrustStore::Trust LinuxTrustStore::trust(X509* /*server*/, X509* ca) {
    CertutilTool certutil(settings_.certutil, settings_.timings.certutil);
    if (!certutil.exists()) return Trust::untrusted;
    const auto databases = browsersDatabases(settings_);
    const auto record = TrustRecord::load(settings_.record);
    const std::string nickname = certutilListing::nickname(ca);
    bool allHold = true;
    // A database the CA once went into and that lacks it now was changed by someone: the user is
    // asked again rather than overruled.
    bool onlyNew = true;
    auto lacks = [&](const NssDatabase& database) {
        allHold = false;
        if (record.holds(database.spec())) onlyNew = false;
    };
    if (databases.toMake) lacks(*databases.toMake);
    for (const auto& database : databases.found)
        if (!holds(certutil, database, nickname, ca)) lacks(database);
    if (allHold) return Trust::trusted;
    return record.ca == certutilListing::sha256(ca) && onlyNew ? Trust::newDatabases : Trust::untrusted;
}

TrustStore::Added LinuxTrustStore::add(X509* ca) {
    CaFile caFile(ca, settings_.temporaryFolder);
    if (!caFile.ok()) {
        Added failed;
        failed.status = static_cast<int>(TrustFailure::temporaryFile);
        failed.text = trustFailure::text(TrustFailure::temporaryFile, caFile.error());
        failed.browsers = Browsers::none;
        failed.systemStore = chainVerify::isRoot(ca, settings_.systemRoots);
        return failed;
    }
    const std::string fingerprint = certutilListing::sha256(ca);
    TrustRecord record = TrustRecord::load(settings_.record);
    if (record.ca != fingerprint) record = TrustRecord{fingerprint, std::nullopt, {}};

    // The browsers' databases, as this user.
    Failures failures;
    int holding = 0, lacking = 0;
    std::set<BrowserFamily> written;
    CertutilTool certutil(settings_.certutil, settings_.timings.certutil);
    if (!certutil.exists()) {
        failures.add(TrustFailure::certutilMissing, trustFailure::text(TrustFailure::certutilMissing));
    } else {
        auto databases = browsersDatabases(settings_);
        if (databases.toMake) {
            auto made = make(certutil, *databases.toMake);
            if (made.ok) {
                databases.found.push_back(*databases.toMake);
            } else {
                ++lacking;
                failures.add(TrustFailure::certutilFailed,
                             trustFailure::text(TrustFailure::certutilFailed,
                                                databases.toMake->spec() + ": " + made.output));
            }
        }
        const std::string nickname = certutilListing::nickname(ca);
        for (const auto& database : databases.found) {
            if (!holds(certutil, database, nickname, ca)) {
                // The older CAs of this computer, still trusted under the same name, go first; one
                // that would not go only stays beside ours.
                removeAll(certutil, database, nickname);
                auto added = certutil.add(database, nickname, caFile.file());
                if (!added.ok) {
                    ++lacking;
                    failures.add(TrustFailure::certutilFailed,
                                 trustFailure::text(TrustFailure::certutilFailed,
                                                    database.spec() + ": " + added.output));
                    continue;
                }
                written.insert(database.family);
            }
            ++holding;
            if (!record.holds(database.spec())) record.databases.push_back(database.spec());
        }
    }
    const bool browsersDone = !failures.first;

    // The machine's store, by the administrator: once per CA, whatever it answered.
    bool systemStore = chainVerify::isRoot(ca, settings_.systemRoots);
    if (!systemStore && !record.systemStore) {
        auto run = runHelper(settings_, caFile.file().string());
        if (run.failure)
            failures.add(*run.failure, trustFailure::text(*run.failure, run.output, browsersDone));
        record.systemStore = run.failure ? static_cast<int>(*run.failure) : 0;
        systemStore = chainVerify::isRoot(ca, settings_.systemRoots);
    }
    // A store that held the CA already counts as asked: a later write of a browser's database, made
    // without a question, never brings up the administrator's prompt.
    if (!record.systemStore) record.systemStore = 0;
    record.save(settings_.record);

    Added added;
    added.status = failures.status();
    added.text = failures.text();
    added.browsers = lacking == 0 && holding > 0 ? Browsers::all
                     : holding > 0               ? Browsers::some
                                                 : Browsers::none;
    added.systemStore = systemStore;
    added.restart = toRestart(settings_.home, written);
    return added;
}

LinuxTrustStore::Removed LinuxTrustStore::remove(X509* ca) {
    Failures failures;
    CertutilTool certutil(settings_.certutil, settings_.timings.certutil);
    if (!certutil.exists()) {
        failures.add(TrustFailure::certutilMissing, trustFailure::removalText(TrustFailure::certutilMissing));
    } else {
        const std::string nickname = certutilListing::nickname(ca);
        for (const auto& database : nssDatabases::find(userFolders(settings_))) {
            if (auto failed = removeAll(certutil, database, nickname)) {
                failures.add(TrustFailure::certutilFailed,
                             trustFailure::removalText(TrustFailure::certutilFailed,
                                                       database.spec() + ": " + failed->output));
            }
        }
    }
    if (systemAnchor::holds(settings_.systemRoot, ::getuid())) {
        auto run = runHelper(settings_, helperRemove);
        if (run.failure) failures.add(*run.failure, trustFailure::removalText(*run.failure, run.output));
    }
    std::error_code ignored;
    fs::remove(settings_.record, ignored);
    return {failures.status(), failures.text()};
}

} // namespace mscan
