// The maker's release tool: makes a build's bundle self-contained, packs it into
// "MerivantisScanMac.zip", writes "version.txt" (version, digest, signature) beside it, and proves
// what it wrote with the public release key. A bundle that already carries its libraries
// (Contents/Frameworks) is packed as it is. Either way nothing is written for a bundle whose code
// needs a library that is neither inside it nor one that the system provides.
//
//   release BUNDLE.app VERSION PRIVATE_KEY.pem [OUT_DIR] [--public-key KEY.xml]
//   release --public-key-of KEY.pem      prints the public half in the form BuildInfo carries
//   release --system-libraries           the libraries a release leaves to the system, and why

#include "base/files.h"
#include "base/text.h"
#include "core/build_info.h"
#include "tools/release/bundle_zip.h"
#include "tools/release/self_contained.h"
#include "tools/release/signer.h"
#include "tools/release/system_libraries.h"
#include "update/bundle_check.h"
#include "update/bundle_info.h"
#include "update/digest.h"
#include "update/library_check.h"
#include "update/updater.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace mscan;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "release: %s\n", message.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: release BUNDLE.app VERSION PRIVATE_KEY.pem [OUT_DIR] [--public-key KEY.xml]\n"
                 "       release --public-key-of KEY.pem\n"
                 "       release --system-libraries\n");
    return 2;
}

// The archive's limit, as the updater downloads it.
constexpr std::uintmax_t maxArchiveBytes = 52428800;
// Far above a 3072-bit key in the form BuildInfo::publicKey takes (under 1 KiB).
constexpr std::size_t maxPublicKeyBytes = 64 * 1024;

int printSystemLibraries() {
    for (const auto& group : release::systemLibraryGroups()) {
        std::printf("# %.*s\n", static_cast<int>(group.why.size()), group.why.data());
        for (auto name : group.names)
            std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    }
    return 0;
}

// A folder for the self-contained copy, removed with everything in it when the tool ends.
class Staging {
public:
    explicit Staging(const fs::path& out) {
        std::string pattern = (out / ".release-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    ~Staging() {
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--system-libraries") return printSystemLibraries();
    if (args.size() == 2 && args[0] == "--public-key-of") {
        auto xml = release::publicKeyXml(args[1]);
        if (!xml) return fail(args[1] + ": няма RSA ключ");
        std::printf("%s\n", xml->c_str());
        return 0;
    }

    std::string publicKey(BuildInfo::publicKey);
    std::string publicKeyFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--public-key" && i + 1 < args.size()) {
            publicKeyFile = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    if (args.size() != 3 && args.size() != 4) return usage();
    fs::path bundle = fs::path(args[0]).lexically_normal();
    const std::string version = args[1];
    const fs::path key = args[2];
    const fs::path out = args.size() == 4 ? fs::path(args[3]) : fs::current_path();
    if (!publicKeyFile.empty()) {
        auto read = files::read(publicKeyFile, maxPublicKeyBytes, files::Links::followed);
        if (!read) return fail(publicKeyFile + ": не може да се прочете");
        publicKey = text::trimWhitespaceAndNewlines(read.content);
    }

    if (!Updater::isVersion(version)) return fail("\"" + version + "\" не е версия (например 1.0.1)");
    const fs::path name = bundle.filename().empty() ? bundle.parent_path().filename() : bundle.filename();
    if (name.extension() != ".app" || !fs::is_directory(bundle))
        return fail(bundle.string() + " не е папка .app");
    auto info = readBundleInfo(bundle);
    if (!info || !info->identifier || !info->executable) {
        return fail(bundle.string() +
                    ": Contents/Info.plist липсва или няма CFBundleIdentifier и CFBundleExecutable");
    }
    if (info->version != version) {
        return fail("версията в Contents/Info.plist (" + info->version.value_or("няма") + ") не е " +
                    version);
    }

    std::error_code ec;
    fs::create_directories(out, ec);

    // A build's bundle relies on this machine's libraries: the release carries them.
    std::optional<Staging> staging;
    if (!fs::exists(bundle / "Contents" / "Frameworks")) {
        staging.emplace(out);
        if (staging->folder().empty()) return fail(out.string() + ": няма място за работна папка");
        release::SelfContainedSources sources;
        sources.qtPlugins = MSCAN_QT_PLUGINS;
        sources.qtTranslations = MSCAN_QT_TRANSLATIONS;
        sources.libraryFolders = systemLibraryFolders();
        const auto staged = staging->folder() / name;
        if (auto error = release::makeSelfContained(bundle, staged, sources); !error.empty())
            return fail(error);
        bundle = staged;
    }
    // What the updater will check of the unpacked bundle, then what the release promises more.
    try {
        checkBundleCode(bundle);
    } catch (const UpdateError& error) {
        return fail(std::string(error.what()) + ". Нищо не е записано.");
    }
    if (auto unmet = unmetLibraries(bundle, release::isSystemLibrary); !unmet.empty()) {
        return fail("пакетът няма да тръгне другаде: тези библиотеки не са в него, а не са и от системата "
                    "(release --system-libraries):\n" +
                    describe(unmet, bundle) + "Нищо не е записано.");
    }
    const fs::path zip = out / "MerivantisScanMac.zip";
    const fs::path description = out / "version.txt";
    const fs::path partial = out / "MerivantisScanMac.zip.partial";
    fs::remove(partial, ec);
    if (auto error = release::zipBundle(bundle, partial); !error.empty()) {
        fs::remove(partial, ec);
        return fail(error);
    }
    if (fs::file_size(partial, ec) > maxArchiveBytes) {
        const auto size = fs::file_size(partial, ec);
        fs::remove(partial, ec);
        return fail("архивът е " + std::to_string(size) + " байта, а програмата тегли най-много " +
                    std::to_string(maxArchiveBytes) + ". Нищо не е записано.");
    }
    auto archive = files::read(partial, maxArchiveBytes);
    if (!archive) return fail(partial.string() + ": не може да се прочете");
    const std::string sha = sha256Hex(archive.content);
    auto signature = release::sign(key, version, sha);
    if (signature.signature.empty()) {
        fs::remove(partial, ec);
        return fail(signature.error);
    }
    // The description goes last: a server that has it also has the archive it describes.
    fs::rename(partial, zip, ec);
    if (ec) return fail(zip.string() + ": " + ec.message());
    std::string error;
    if (!files::replaceAtomically(description, version + "\n" + sha + "\n" + signature.signature + "\n", 0644,
                                  &error)) {
        return fail(description.string() + ": " + error);
    }

    // What the application will do with it: the digest of the archive as written, the signature
    // with the public half the application carries.
    auto writtenArchive = files::read(zip, maxArchiveBytes);
    auto written = files::read(description, Updater::descriptionLimit);
    auto lines = written ? text::split(written.content, "\n", true) : std::vector<std::string>{};
    const bool ok = writtenArchive && lines.size() >= 3 && lines[0] == version &&
                    sha256Hex(writtenArchive.content) == lines[1] &&
                    Updater::signatureOk(publicKey, lines[0], lines[1], lines[2]);
    if (!ok) {
        fs::remove(zip, ec);
        fs::remove(description, ec);
        return fail(
            "подписът не се потвърждава с публичния ключ" +
            std::string(publicKeyFile.empty() ? " на програмата (BuildInfo)" : " от " + publicKeyFile) +
            ": частният ключ не е от двойката му. Нищо не е записано.");
    }
    std::printf("%s\n%s\nверсия %s, SHA-256 %s, подписът е проверен\n", zip.c_str(), description.c_str(),
                version.c_str(), sha.c_str());
    return 0;
}
