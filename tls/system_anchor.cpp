#include "tls/system_anchor.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tls/openssl_handles.h"

#include <cstdlib>
#include <openssl/pem.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mscan::systemAnchor {

namespace {

namespace fs = std::filesystem;

constexpr const char* debianUpdate = "usr/sbin/update-ca-certificates";
constexpr const char* debianFolder = "usr/local/share/ca-certificates";
constexpr const char* fedoraUpdate = "usr/bin/update-ca-trust";
constexpr const char* fedoraFolder = "etc/pki/ca-trust/source/anchors";
constexpr const char* archTrust = "usr/bin/trust";
constexpr const char* cleanPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::chrono::minutes updateTimeout{5};

bool executable(const fs::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::optional<std::string> pemOf(X509* ca) {
    ossl::Unique<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), ca) != 1) return std::nullopt;
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Nothing of the caller's environment reaches the update command: under pkexec it is already
// small, and what is left (a locale, a shell's settings) has no say in how roots are rebuilt.
std::string update(const fs::path& program, const std::vector<std::string>& arguments) {
    process::Options options;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view variable(*entry);
        options.unset.emplace_back(variable.substr(0, variable.find('=')));
    }
    options.environment = {{"PATH", cleanPath}, {"LC_ALL", "C"}};
    options.timeout = updateTimeout;
    auto result = process::run(program, arguments, options);
    if (!result.started) return program.string() + ": " + result.error;
    if (result.exitStatus != 0) {
        return program.filename().string() + " завърши с код " + std::to_string(result.exitStatus) + ": " +
               text::trimWhitespaceAndNewlines(text::fromUtf8Lossy(result.output));
    }
    return {};
}

std::string write(const fs::path& file, const std::string& pem) {
    std::string error;
    if (!files::replaceAtomically(file, pem, 0644, &error))
        return "Файлът " + file.string() + " не е записан: " + error;
    // replaceAtomically gives the mode to a new file only; a file left by an older install keeps its
    // own, and the store must stay readable by everyone.
    ::chmod(file.c_str(), 0644);
    return {};
}

} // namespace

std::string install(X509* ca, const fs::path& root) {
    // Our own encoding of the checked certificate, never the caller's bytes: nothing the file held
    // beside the certificate reaches the store.
    auto pem = pemOf(ca);
    if (!pem) return "Сертификатът не може да бъде записан във формат PEM.";

    if (executable(root / debianUpdate) && isFolder(root / debianFolder)) {
        if (auto error = write(root / debianFile, *pem); !error.empty()) return error;
        return update(root / debianUpdate, {});
    }
    if (executable(root / fedoraUpdate) && isFolder(root / fedoraFolder)) {
        if (auto error = write(root / fedoraFile, *pem); !error.empty()) return error;
        return update(root / fedoraUpdate, {"extract"});
    }
    if (executable(root / archTrust)) {
        // trust copies the file into its own store; ours is a private copy it reads from, so the
        // caller's file (which its owner may change meanwhile) is never what is stored.
        char folder[] = "/tmp/merivantis-scan-trust-XXXXXX";
        if (!::mkdtemp(folder)) return "Временната папка не е създадена.";
        fs::path file = fs::path(folder) / "merivantis-scan.pem";
        std::string error = write(file, *pem);
        if (error.empty()) error = update(root / archTrust, {"anchor", "--store", file.string()});
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return error;
    }
    return "Не е намерен начин за добавяне на сертификата в системното хранилище на тази дистрибуция.";
}

} // namespace mscan::systemAnchor
