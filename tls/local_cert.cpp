#include "tls/local_cert.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/app_info.h"
#include "core/damaged_files.h"
#include "core/log.h"
#include "tls/computer_name.h"
#include "tls/identity_files.h"
#include "tls/openssl_handles.h"
#include "tls/staged_file.h"

#include <cerrno>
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

// The most the files that hold neither a key nor a certificate may hold: far above what is written
// (a password of 36 characters, a serial of a few digits, a configuration of a few lines).
constexpr std::size_t maxPasswordBytes = 1024;
constexpr std::size_t maxSerialBytes = 1024;
constexpr std::size_t maxConfigBytes = 16 * 1024;

// The files the folder keeps, each with the most it may hold.
struct KeptFile {
    const char* name;
    std::size_t maxBytes;
};
constexpr KeptFile keptFiles[] = {
    {"ca.key", identityFiles::maxKeyBytes},
    {"ca.pem", maxCertificateBytes},
    {"ca.cnf", maxConfigBytes},
    {"ca.srl", maxSerialBytes},
    {"leaf.cnf", maxConfigBytes},
    {"localhost.pem", maxCertificateBytes},
    {"localhost.p12", identityFiles::maxBundleBytes},
    {"localhost.p12.pw", maxPasswordBytes},
};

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

// What the server certificate files found at start are worth: all but `usable` lead to a new one.
enum class Leaf { usable, missing, foreign, unpaired };

// The places and the tool of one ensure() run. Every file the tool or this process writes is made
// under a temporary name (StagedFile) and renamed into place only once the step that wrote it has
// succeeded and what it wrote reads back, so a full disk or a kill leaves either the old files or
// the new ones, and never a file that would stop the next start.
class Work {
public:
    Work(Log& log, const Setup& setup) : log_(log), setup_(setup) {}

    Loaded run() {
        makeDir();
        removeLeftovers();
        setAsideDamaged();
        if (!caUsable()) createCa();
        switch (leafState()) {
        case Leaf::missing:
            issue();
            break;
        case Leaf::foreign:
            log_.add("Сертификат: localhost.pem не е подписан от CA в ca.pem.");
            issue();
            break;
        case Leaf::unpaired:
            log_.add("Сертификат: localhost.pem не отговаря на ключа в localhost.p12.");
            issue();
            break;
        case Leaf::usable:
            try {
                openssl({"x509", "-checkend", renewSeconds, "-noout", "-in", path("localhost.pem")});
            } catch (const LocalCertError&) {
                // Expiring, expired, unreadable, or no tool: a new certificate is the answer to each.
                issue();
            }
            break;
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
    // What stands in the folder's own place instead (a file, a FIFO, a link to one) is set aside,
    // and the folder is made as on a first start.
    void makeDir() const {
        damagedFiles::clearFolderPlace(log_, setup_.dir);
        fs::path built;
        for (const auto& part : setup_.dir) {
            built /= part;
            if (::mkdir(built.c_str(), 0700) == 0) {
                ::chmod(built.c_str(), 0700); // whatever the umask took away
            } else if (errno != EEXIST) {
                throw LocalCertError::posix(errno, built.string());
            } else {
                struct stat st {};
                if (::stat(built.c_str(), &st) != 0) throw LocalCertError::posix(errno, built.string());
                if (!S_ISDIR(st.st_mode)) throw LocalCertError::posix(ENOTDIR, built.string());
            }
        }
    }

    // What a start that was killed left: temporary files, and the server key and request that
    // earlier versions kept under their own names during an issuance. None of them is ever read.
    void removeLeftovers() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(setup_.dir, ec)) {
            auto name = entry.path().filename().string();
            if (StagedFile::isTemporaryName(name) || name == "localhost.key" || name == "localhost.csr")
                ::unlink(entry.path().c_str());
        }
    }

    // A name of the folder that holds no file that could be read (a folder, a FIFO, a link, a file
    // far larger than any the tool writes) is set aside: the steps after this one find the name
    // free and make the file anew, as they do for a missing one. Neither this process nor the tool
    // then opens such a thing.
    void setAsideDamaged() const {
        for (const auto& kept : keptFiles)
            damagedFiles::clearFilePlace(log_, setup_.dir / kept.name, kept.maxBytes);
    }

    // The CA can sign when its key and certificate both read and belong together. Anything else
    // counts as no CA: an empty, cut-off or foreign file cannot be repaired, only replaced.
    bool caUsable() const {
        if (!exists("ca.key") || !exists("ca.pem")) return false;
        auto key = identityFiles::privateKey(path("ca.key"));
        auto ca = certificate(path("ca.pem"));
        if (identityFiles::keyMatches(ca.get(), key.get())) return true;
        log_.add("Сертификат: ca.key и ca.pem не образуват годен CA.");
        return false;
    }

    Leaf leafState() const {
        auto leaf = certificate(path("localhost.pem"));
        auto bundle = identityFiles::bundle(path("localhost.p12"));
        auto password = files::read(path("localhost.p12.pw"), maxPasswordBytes);
        if (!leaf || !bundle || !password || password.content.empty()) return Leaf::missing;
        // A client verifies the chain against "ca.pem"; a certificate of another CA would be served
        // as a chain that nobody can verify.
        if (!identityFiles::issuedBy(leaf.get(), certificate(path("ca.pem")).get())) return Leaf::foreign;
        // A password that does not open the bundle is reported by load().
        auto opened = identityFiles::open(bundle.get(), password.content);
        if (opened.ok() && (!identityFiles::keyMatches(leaf.get(), opened.key.get()) ||
                            X509_cmp(leaf.get(), opened.certificate.get()) != 0))
            return Leaf::unpaired;
        return Leaf::usable;
    }

    void createCa() {
        log_.add("Сертификат: създава се CA за този компютър.");
        write("ca.cnf", caConfig);
        auto name = setup_.computerName ? setup_.computerName() : localizedComputerName();
        auto key = StagedFile::create(setup_.dir, "ca.key");
        auto ca = StagedFile::create(setup_.dir, "ca.pem");
        openssl({"req",         "-x509",
                 "-new",        "-newkey",
                 "rsa:2048",    "-nodes",
                 "-sha256",     "-days",
                 caDays,        "-keyout",
                 key.string(),  "-out",
                 ca.string(),   "-utf8",
                 "-subj",       "/O=Oskerun/CN=MERIVANTIS Scan - " + subjectValue(hostLabel(name)),
                 "-config",     path("ca.cnf"),
                 "-extensions", "v3_ca"});
        auto written = certificate(ca.path());
        if (!identityFiles::keyMatches(written.get(), identityFiles::privateKey(key.path()).get()))
            throw incomplete("req", "ca.key и ca.pem не са записани изцяло");
        // A localhost certificate of the previous CA must go; the check that follows issues a new
        // one. The old certificate goes before the new key arrives, so that a kill in between
        // leaves no CA rather than a key beside a certificate it does not belong to.
        remove("localhost.pem");
        remove("ca.pem");
        key.commit();
        ca.commit();
        syncFolder(setup_.dir);
    }

    void issue() {
        log_.add("Сертификат: издава се нов за localhost (" + std::to_string(leafDays) + " дни).");
        write("leaf.cnf", leafConfig);
        // The server key and request live only under temporary names: they are removed when the
        // issuance ends, whether it succeeds or not. From then on the key exists only inside
        // "localhost.p12".
        auto key = StagedFile::create(setup_.dir, "localhost.key");
        auto request = StagedFile::create(setup_.dir, "localhost.csr");
        openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                 request.string(), "-subj", "/O=Oskerun/CN=localhost"});
        if (!identityFiles::privateKey(key.path()) || !identityFiles::isRequest(request.path()))
            throw incomplete("req", "localhost.key и localhost.csr не са записани изцяло");

        // The tool rewrites the serial file in place; it works on a copy, which replaces the file
        // only when the signing succeeded. A serial file it could not read would stop every
        // issuance, so one that does not read counts as none and the tool makes a new one.
        auto oldSerial = files::read(path("ca.srl"), maxSerialBytes);
        auto serial = oldSerial && identityFiles::isSerial(oldSerial.content)
                          ? StagedFile::write(setup_.dir, "ca.srl", oldSerial.content)
                          : StagedFile::reserve(setup_.dir, "ca.srl");
        auto leaf = StagedFile::create(setup_.dir, "localhost.pem");
        // clang-format off
        openssl({"x509", "-req", "-in", request.string(),
                 "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAserial", serial.string(), "-CAcreateserial",
                 "-sha256", "-days", std::to_string(leafDays), "-out", leaf.string(),
                 "-extfile", path("leaf.cnf"), "-extensions", "v3"});
        // clang-format on
        auto issued = certificate(leaf.path());
        if (!identityFiles::issuedBy(issued.get(), certificate(path("ca.pem")).get()) ||
            !identityFiles::isSerial(files::read(serial.path(), maxSerialBytes).content))
            throw incomplete("x509", "localhost.pem и ca.srl не са записани изцяло");

        std::string password = randomUuid();
        auto passwordFile = StagedFile::write(setup_.dir, "localhost.p12.pw", password);
        auto bundle = StagedFile::create(setup_.dir, "localhost.p12");
        // The password reaches the tool through its environment, never its command line, which any
        // user of the machine can read.
        openssl({"pkcs12", "-export", "-inkey", key.string(), "-in", leaf.string(), "-out", bundle.string(),
                 "-passout", std::string("env:") + passwordVariable},
                {{passwordVariable, password}});
        auto written = identityFiles::bundle(bundle.path());
        auto opened = written ? identityFiles::open(written.get(), password) : identityFiles::Opened{};
        if (!opened.ok() || X509_cmp(opened.certificate.get(), issued.get()) != 0)
            throw incomplete("pkcs12", "localhost.p12 не е записан изцяло");

        // "localhost.pem" goes first and comes back last: until it is back, the next start finds no
        // server certificate and issues one, so a kill between the renames cannot leave a bundle
        // beside a password or a certificate it does not belong to.
        serial.commit();
        remove("localhost.pem");
        passwordFile.commit();
        bundle.commit();
        leaf.commit();
        syncFolder(setup_.dir);
    }

    // A step whose tool ended well but whose files do not read back, as when the disk is full.
    static LocalCertError incomplete(const char* tool, const char* what) {
        return err(std::string("openssl ") + tool + ": " + what);
    }

    // Files the tool just wrote are covered too; a failure on one entry is ignored.
    void restrictEntries() const {
        std::error_code ec;
        fs::directory_iterator it(setup_.dir, ec);
        if (ec) throw LocalCertError::posix(ec.value(), setup_.dir.string());
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) throw LocalCertError::posix(ec.value(), setup_.dir.string());
            struct stat st {};
            // A symbolic link is not followed: its target is not ours to change. A folder can only be
            // one set aside, which must stay open to its owner (the folder itself is 0700).
            if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
                ::chmod(it->path().c_str(), 0600);
        }
    }

    Loaded load() const {
        auto ca = certificate(setup_.dir / "ca.pem");
        if (!ca) throw err("CA сертификатът не се чете");
        std::string password = readWhole("localhost.p12.pw", maxPasswordBytes);
        std::string bundleBytes = readWhole("localhost.p12", identityFiles::maxBundleBytes);

        ERR_clear_error();
        ossl::Unique<BIO> bio(BIO_new_mem_buf(bundleBytes.data(), static_cast<int>(bundleBytes.size())));
        ossl::Unique<PKCS12> bundle(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
        if (!bundle) {
            throw err("сертификатът не се зарежда, код " +
                      std::to_string(ERR_GET_REASON(ERR_peek_last_error())));
        }
        auto opened = identityFiles::open(bundle.get(), password);
        if (!opened.ok()) throw err("сертификатът не се зарежда, код " + std::to_string(opened.status));
        if (!identityFiles::keyMatches(opened.certificate.get(), opened.key.get()))
            throw err("sec_identity_create");

        Loaded loaded;
        loaded.identity = {ossl::share(std::move(opened.key)), ossl::share(std::move(opened.certificate))};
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
        std::string error;
        if (!files::replaceAtomically(setup_.dir / name, text::join(lines, "\n") + "\n", 0600, &error)) {
            throw LocalCertError(LocalCertError::posixDomain, errno, error);
        }
    }

    // The whole file, or the file system's error; what stands there instead of a file is named.
    std::string readWhole(const char* name, std::size_t maxBytes) const {
        auto file = path(name);
        auto read = files::read(file, maxBytes);
        if (read) return std::move(read.content);
        if (!read.damage) throw LocalCertError::posix(ENOENT, file);
        if (read.damage->kind == files::Damage::Kind::unreadable)
            throw LocalCertError::posix(read.damage->error, file);
        throw LocalCertError(LocalCertError::posixDomain, 0, file + ": " + read.damage->what);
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
    auto read = files::read(file, maxCertificateBytes);
    if (!read) return nullptr;
    return certificateFromPem(read.content);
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
