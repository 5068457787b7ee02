#include "tls/local_cert.h"

#include "core/app_info.h"
#include "core/log.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "tls/computer_name.h"
#include "tls/openssl_handles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::LocalCert {

namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

constexpr const char* caDays = "3650";
constexpr const char* renewSeconds = "5184000"; // renewBeforeDays × 86400
static_assert(renewBeforeDays * 86400 == 5184000);
constexpr const char* passwordVariable = "MSCAN_P12";

constexpr const char* caConfig = R"(
    [req]
    distinguished_name = dn
    [dn]
    [v3_ca]
    basicConstraints = critical, CA:TRUE, pathlen:0
    keyUsage = critical, keyCertSign, cRLSign
    subjectKeyIdentifier = hash
    nameConstraints = critical, permitted;DNS:localhost, permitted;IP:127.0.0.1/255.255.255.255, permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF
)";

constexpr const char* leafConfig = R"(
    [v3]
    basicConstraints = critical, CA:FALSE
    keyUsage = critical, digitalSignature, keyEncipherment
    extendedKeyUsage = serverAuth
    subjectAltName = DNS:localhost, IP:127.0.0.1, IP:0:0:0:0:0:0:0:1
    authorityKeyIdentifier = keyid
)";

LocalCertError err(const std::string& message) {
    return {LocalCertError::ownDomain, 1, message};
}

LocalCertError systemError(int code, const std::string& what) {
    return {LocalCertError::posixDomain, code, what + ": " + std::strerror(code)};
}

// The places and the tool of one ensure() run.
class Work {
public:
    Work(Log& log, const Setup& setup) : log_(log), setup_(setup) {}

    Loaded run() {
        makeDir();
        if (!exists("ca.key") || !exists("ca.pem")) createCa();
        if (!exists("localhost.pem") || !exists("localhost.p12")) {
            issue();
        } else {
            try {
                openssl({"x509", "-checkend", renewSeconds, "-noout", "-in", path("localhost.pem")});
            } catch (const LocalCertError&) {
                // Expiring, expired, unreadable, or no tool: a new certificate is the answer to each.
                issue();
            }
        }
        restrictEntries();
        return load();
    }

private:
    std::string path(const char* name) const { return (setup_.dir / name).string(); }
    bool exists(const char* name) const {
        struct stat st {};
        return ::stat(path(name).c_str(), &st) == 0;
    }
    void remove(const char* name) const { ::unlink(path(name).c_str()); }

    // The folder and any missing parents, each new one 0700; an existing folder is left alone.
    void makeDir() const {
        fs::path built;
        for (const auto& part : setup_.dir) {
            built /= part;
            if (::mkdir(built.c_str(), 0700) == 0) {
                ::chmod(built.c_str(), 0700); // whatever the umask took away
            } else if (errno != EEXIST) {
                throw systemError(errno, built.string());
            } else {
                struct stat st {};
                if (::stat(built.c_str(), &st) != 0) throw systemError(errno, built.string());
                if (!S_ISDIR(st.st_mode)) throw systemError(ENOTDIR, built.string());
            }
        }
    }

    void createCa() {
        log_.add("Сертификат: създава се CA за този Мак.");
        write("ca.cnf", caConfig);
        auto name = setup_.computerName ? setup_.computerName() : localizedComputerName();
        openssl({"req",          "-x509",
                 "-new",         "-newkey",
                 "rsa:2048",     "-nodes",
                 "-sha256",      "-days",
                 caDays,         "-keyout",
                 path("ca.key"), "-out",
                 path("ca.pem"), "-utf8",
                 "-subj",        "/O=Oskerun/CN=MERIVANTIS Scan - " + subjectValue(hostLabel(name)),
                 "-config",      path("ca.cnf"),
                 "-extensions",  "v3_ca"});
        // A localhost certificate of the previous CA must go; the check that follows issues a new one.
        remove("localhost.pem");
    }

    void issue() {
        log_.add("Сертификат: издава се нов за localhost (" + std::to_string(leafDays) + " дни).");
        write("leaf.cnf", leafConfig);
        openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("localhost.key"), "-out",
                 path("localhost.csr"), "-subj", "/O=Oskerun/CN=localhost"});
        openssl({"x509", "-req", "-in", path("localhost.csr"), "-CA", path("ca.pem"), "-CAkey",
                 path("ca.key"), "-CAcreateserial", "-sha256", "-days", std::to_string(leafDays), "-out",
                 path("localhost.pem"), "-extfile", path("leaf.cnf"), "-extensions", "v3"});
        std::string password = randomUuid();
        replace("localhost.p12.pw", password);
        // The password reaches the tool through its environment, never its command line, which any
        // user of the machine can read.
        openssl({"pkcs12", "-export", "-inkey", path("localhost.key"), "-in", path("localhost.pem"), "-out",
                 path("localhost.p12"), "-passout", std::string("env:") + passwordVariable},
                {{passwordVariable, password}});
        remove("localhost.csr");
        remove("localhost.key");
    }

    // Files the tool just wrote are covered too; a failure on one entry is ignored.
    void restrictEntries() const {
        std::error_code ec;
        fs::directory_iterator it(setup_.dir, ec);
        if (ec) throw systemError(ec.value(), setup_.dir.string());
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) throw systemError(ec.value(), setup_.dir.string());
            struct stat st {};
            // A symbolic link is not followed: its target is not ours to change.
            if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
                ::chmod(it->path().c_str(), 0600);
        }
    }

    Loaded load() const {
        auto ca = certificate(setup_.dir / "ca.pem");
        if (!ca) throw err("CA сертификатът не се чете");
        std::string password = readWhole("localhost.p12.pw");
        std::string bundle = readWhole("localhost.p12");

        ERR_clear_error();
        auto failed = [] {
            return err("сертификатът не се зарежда, код " +
                       std::to_string(ERR_GET_REASON(ERR_peek_last_error())));
        };
        ossl::Unique<BIO> bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
        if (!bio) throw failed();
        ossl::Unique<PKCS12> p12(d2i_PKCS12_bio(bio.get(), nullptr));
        if (!p12) throw failed();
        EVP_PKEY* rawKey = nullptr;
        X509* rawCert = nullptr;
        STACK_OF(X509)* rawExtra = nullptr;
        if (PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawExtra) != 1) throw failed();
        ossl::Unique<EVP_PKEY> key(rawKey);
        ossl::Unique<X509> leaf(rawCert);
        ossl::Unique<STACK_OF(X509)> extra(rawExtra);
        if (!key || !leaf) throw err("сертификатът не се зарежда, код 0");
        if (X509_check_private_key(leaf.get(), key.get()) != 1) throw err("sec_identity_create");

        Loaded loaded;
        loaded.identity = {ossl::share(std::move(key)), ossl::share(std::move(leaf))};
        loaded.secIdentity = {loaded.identity.key, {loaded.identity.certificate, ca}};
        loaded.ca = std::move(ca);
        return loaded;
    }

    // Runs the tool with the given extra environment; its output, or a throw.
    std::string openssl(const std::vector<std::string>& arguments,
                        const Environment& environment = {}) const {
        process::Options options;
        options.environment = environment;
        auto result = process::run(setup_.openssl, arguments, options);
        if (!result.started) {
            throw LocalCertError(LocalCertError::posixDomain, 0,
                                 setup_.openssl.string() + ": " + result.error);
        }
        std::string output = text::fromUtf8Lossy(result.output);
        if (result.exitStatus != 0) {
            throw err("openssl " + (arguments.empty() ? std::string() : arguments.front()) + ": " +
                      text::trimWhitespaceAndNewlines(output));
        }
        return output;
    }

    // A configuration text: its non-empty lines, trimmed, each ending with one line end.
    void write(const char* name, std::string_view content) const {
        std::vector<std::string> lines;
        for (const auto& piece : text::split(content, "\n", true))
            lines.push_back(text::trimSpaces(piece));
        replace(name, text::join(lines, "\n") + "\n");
    }

    void replace(const char* name, std::string_view content) const {
        std::string error;
        if (!files::replaceAtomically(setup_.dir / name, content, 0600, &error)) {
            throw LocalCertError(LocalCertError::posixDomain, errno, error);
        }
    }

    std::string readWhole(const char* name) const {
        auto file = path(name);
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw systemError(errno, file);
        std::string content;
        char buffer[16384];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw systemError(errno, file);
            if (n == 0) return content;
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The tool reads "/" and "+" in a subject as separators and "\" as an escape; the label is
    // escaped so that a computer named "Anna+Bob" still gets its CA.
    static std::string subjectValue(const std::string& label) {
        std::string out;
        for (char c : label) {
            if (c == '\\' || c == '+') out += '\\';
            out += c;
        }
        return out;
    }

    Log& log_;
    const Setup& setup_;
};

} // namespace

std::filesystem::path dir() {
    return AppInfo::dataDir() / "tls";
}

Loaded ensure(Log& log) {
    return ensure(log, Setup{});
}

Loaded ensure(Log& log, const Setup& setup) {
    return Work(log, setup).run();
}

std::shared_ptr<X509> certificate(const std::filesystem::path& file) {
    auto content = files::read(file);
    if (!content) return nullptr;
    return certificateFromPem(*content);
}

std::shared_ptr<X509> certificateFromPem(std::string_view pem) {
    if (!text::isValidUtf8(pem)) return nullptr;
    std::string body;
    std::size_t start = 0;
    while (start <= pem.size()) {
        std::size_t end = pem.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = pem.size();
        std::string_view line = pem.substr(start, end - start);
        if (!line.empty() && !line.starts_with("-----")) body += line;
        start = end + 1;
    }
    auto der = base64::decode(body);
    if (!der || der->empty()) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
    ossl::Unique<X509> cert(d2i_X509(nullptr, &bytes, static_cast<long>(der->size())));
    // Bytes left over mean the file held more than the one certificate it may hold.
    if (!cert || bytes != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) return nullptr;
    return ossl::share(std::move(cert));
}

std::string hostLabel(const std::optional<std::string>& computerName) {
    std::string label = computerName && !computerName->empty() ? *computerName : "Mac";
    return text::replaceAll(label, "/", "-");
}

} // namespace mscan::LocalCert
