#include "tls/system_anchor.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tls/openssl_handles.h"

#include <cerrno>
#include <cstring>
#include <openssl/pem.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mscan::systemAnchor {

namespace {

namespace fs = std::filesystem;

// One distribution's way: the folder of local roots, the suffix its update command reads there,
// and that command.
struct Distribution {
    const char* folder;
    const char* suffix;
    const char* update;
    std::vector<std::string> arguments;
};

// In the order they are tried: Debian's folder is read by update-ca-certificates alone; Fedora and
// Arch both have update-ca-trust, but each has its own folder; Arch's p11-kit rebuilds the files the
// other programs read with "trust extract-compat".
const Distribution distributions[] = {
    {"usr/local/share/ca-certificates", ".crt", "usr/sbin/update-ca-certificates", {}},
    {"etc/pki/ca-trust/source/anchors", ".pem", "usr/bin/update-ca-trust", {"extract"}},
    {"etc/ca-certificates/trust-source/anchors", ".pem", "usr/bin/trust", {"extract-compat"}},
};

constexpr const char* cleanPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::chrono::minutes updateTimeout{5};

bool executable(const fs::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The distribution whose tools exist under `root`.
const Distribution* distributionAt(const fs::path& root) {
    for (const auto& distribution : distributions)
        if (executable(root / distribution.update) && isFolder(root / distribution.folder))
            return &distribution;
    return nullptr;
}

fs::path fileIn(const fs::path& root, const Distribution& distribution, uid_t uid) {
    return root / distribution.folder / ("merivantis-scan-" + std::to_string(uid) + distribution.suffix);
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
std::string update(const fs::path& root, const Distribution& distribution) {
    const fs::path program = root / distribution.update;
    process::Options options;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view variable(*entry);
        options.unset.emplace_back(variable.substr(0, variable.find('=')));
    }
    options.environment = {{"PATH", cleanPath}, {"LC_ALL", "C"}};
    options.timeout = updateTimeout;
    auto result = process::run(program, distribution.arguments, options);
    if (!result.started) return program.string() + ": " + result.error;
    if (result.exitStatus != 0) {
        return program.filename().string() + " завърши с код " + std::to_string(result.exitStatus) + ": " +
               text::trimWhitespaceAndNewlines(text::fromUtf8Lossy(result.output));
    }
    return {};
}

std::string write(const fs::path& file, const std::string& pem) {
    std::string error;
    // The new file takes the old one's place by a rename, so a link found there is replaced, never
    // followed.
    if (!files::replaceAtomically(file, pem, 0644, &error))
        return "Файлът " + file.string() + " не е записан: " + error;
    // replaceAtomically gives the mode to a new file only; a file left by an older install keeps its
    // own, and the store must stay readable by everyone.
    ::chmod(file.c_str(), 0644);
    return {};
}

constexpr const char* noDistribution =
    "Не е намерен начин за добавяне на сертификата в системното хранилище на тази дистрибуция.";

} // namespace

fs::path fileFor(const fs::path& root, uid_t uid) {
    const Distribution* distribution = distributionAt(root);
    return distribution ? fileIn(root, *distribution, uid) : fs::path();
}

std::string install(X509* ca, const fs::path& root, uid_t uid) {
    // Our own encoding of the checked certificate, never the caller's bytes: nothing the file held
    // beside the certificate reaches the store.
    auto pem = pemOf(ca);
    if (!pem) return "Сертификатът не може да бъде записан във формат PEM.";
    const Distribution* distribution = distributionAt(root);
    if (!distribution) return noDistribution;
    if (auto error = write(fileIn(root, *distribution, uid), *pem); !error.empty()) return error;
    return update(root, *distribution);
}

std::string remove(const fs::path& root, uid_t uid) {
    const Distribution* distribution = distributionAt(root);
    if (!distribution) return {};
    const fs::path file = fileIn(root, *distribution, uid);
    // unlink removes a link itself, never what it points at.
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return "Файлът " + file.string() + " не е изтрит: " + std::strerror(errno);
    }
    return update(root, *distribution);
}

bool holds(const fs::path& root, uid_t uid) {
    const fs::path file = fileFor(root, uid);
    struct stat st {};
    return !file.empty() && ::lstat(file.c_str(), &st) == 0;
}

} // namespace mscan::systemAnchor
