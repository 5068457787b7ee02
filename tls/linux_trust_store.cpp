#include "tls/linux_trust_store.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tls/certutil_listing.h"
#include "tls/certutil_tool.h"
#include "tls/nss_databases.h"
#include "tls/openssl_handles.h"
#include "tls/pkexec_status.h"
#include "tls/trust_failure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/pem.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr const char* helperName = "merivantis-scan-trust";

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
};

} // namespace

LinuxTrustStore::LinuxTrustStore(LinuxTrustSettings settings) : settings_(std::move(settings)) {
    if (settings_.home.empty()) settings_.home = homeFolder();
    if (settings_.helper.empty()) settings_.helper = besideThisProgram(helperName);
    if (settings_.certutil.empty()) settings_.certutil = certutilToRun();
    if (settings_.temporaryFolder.empty()) settings_.temporaryFolder = temporaryRoot();
}

bool LinuxTrustStore::trusted(X509* server, X509* ca) {
    if (!chainVerify::forLocalhost(server, ca, settings_.systemRoots)) return false;
    CertutilTool certutil(settings_.certutil, settings_.timings.certutil);
    if (!certutil.exists()) return false;
    auto databases = nssDatabases::find(settings_.home);
    // No database yet: Chromium would make an empty one, which does not hold our CA.
    if (databases.empty()) return false;
    std::string nickname = certutilListing::nickname(ca);
    for (const auto& database : databases) {
        auto listed = certutil.list(database, nickname);
        if (!listed.ok || !certutilListing::holdsTrusted(listed.output, ca)) return false;
    }
    return true;
}

TrustStore::Added LinuxTrustStore::add(X509* ca) {
    Failures failures;
    CaFile caFile(ca, settings_.temporaryFolder);
    if (!caFile.ok()) {
        return {static_cast<int>(TrustFailure::temporaryFile),
                trustFailure::text(TrustFailure::temporaryFile, caFile.error())};
    }

    // The browsers' databases, as this user.
    CertutilTool certutil(settings_.certutil, settings_.timings.certutil);
    if (!certutil.exists()) {
        failures.add(TrustFailure::certutilMissing, trustFailure::text(TrustFailure::certutilMissing));
    } else {
        auto databases = nssDatabases::find(settings_.home);
        if (databases.empty()) {
            NssDatabase made{nssDatabases::chromiumDefault(settings_.home), true};
            std::error_code error;
            fs::create_directories(made.folder, error);
            fs::permissions(made.folder, fs::perms::owner_all, error);
            auto created = certutil.create(made);
            if (created.ok) {
                databases.push_back(made);
            } else {
                failures.add(
                    TrustFailure::certutilFailed,
                    trustFailure::text(TrustFailure::certutilFailed, made.spec() + ": " + created.output));
            }
        }
        std::string nickname = certutilListing::nickname(ca);
        for (const auto& database : databases) {
            auto listed = certutil.list(database, nickname);
            if (listed.ok && certutilListing::holdsTrusted(listed.output, ca)) continue;
            auto added = certutil.add(database, nickname, caFile.file());
            if (!added.ok) {
                failures.add(
                    TrustFailure::certutilFailed,
                    trustFailure::text(TrustFailure::certutilFailed, database.spec() + ": " + added.output));
            }
        }
    }
    bool browsersDone = !failures.first;

    // The machine's store, by the administrator; not asked again once it holds the CA.
    if (!chainVerify::isRoot(ca, settings_.systemRoots)) {
        if (::access(settings_.pkexec.c_str(), X_OK) != 0) {
            failures.add(TrustFailure::pkexecMissing,
                         trustFailure::text(TrustFailure::pkexecMissing, {}, browsersDone));
        } else {
            process::Options options;
            options.timeout = settings_.timings.pkexec;
            auto result =
                process::run(settings_.pkexec, {settings_.helper.string(), caFile.file().string()}, options);
            std::string output = text::trimWhitespaceAndNewlines(text::fromUtf8Lossy(result.output));
            if (result.timedOut) {
                // Nobody answered the administrator's prompt in all that time.
                failures.add(TrustFailure::promptDismissed,
                             trustFailure::text(TrustFailure::promptDismissed, {}, browsersDone));
            } else if (!result.started) {
                failures.add(TrustFailure::pkexecMissing,
                             trustFailure::text(TrustFailure::pkexecMissing, {}, browsersDone));
            } else if (result.exitStatus != 0) {
                auto failure = pkexecStatus::failure(result.exitStatus, output);
                failures.add(failure, trustFailure::text(failure, output, browsersDone));
            }
        }
    }

    if (!failures.first) return {};
    return {static_cast<int>(*failures.first), text::join(failures.sentences, " ")};
}

} // namespace mscan
