#include "tools/release/self_contained.h"

#include "base/files.h"
#include "base/process.h"
#include "tools/release/system_libraries.h"
#include "update/elf_links.h"
#include "update/library_check.h"
#include "update/tree_copy.h"
#include "update/updater.h"

#include <algorithm>
#include <deque>
#include <unistd.h>

namespace mscan::release {

namespace {

namespace fs = std::filesystem;

// Qt's plugins that a desktop session asks for: the platforms of X11 and Wayland (and the
// offscreen one, for a session without a display), with what each needs to draw, and the platform
// themes and input methods of the usual desktops. An empty list takes every plugin of its kind.
struct PluginKind {
    const char* folder;
    std::vector<const char*> only;
};
const PluginKind qtPluginKinds[] = {
    {"platforms", {"libqxcb.so", "libqwayland-generic.so", "libqwayland-egl.so", "libqoffscreen.so"}},
    {"xcbglintegrations", {}},
    {"wayland-shell-integration", {}},
    {"wayland-decoration-client", {}},
    {"wayland-graphics-integration-client", {}},
    {"platformthemes", {}},
    {"platforminputcontexts", {}},
};
// NSS opens its own software token and what that loads by name, from its own folder, so nothing
// names them as needed.
const char* const nssModules[] = {"libsoftokn3.so", "libfreeblpriv3.so", "libfreebl3.so", "libnssdbm3.so"};
const char* const qtTranslations[] = {"qtbase_bg.qm"};
constexpr const char* qtGui = "libQt6Gui.so.6";

// Qt reads it from the program's own folder: plugins and translations only from the bundle.
constexpr const char* qtConf =
    "[Paths]\nPrefix = ../Frameworks\nPlugins = plugins\nTranslations = translations\n";

std::string run(const fs::path& tool, const std::vector<std::string>& arguments) {
    auto result = process::run(tool, arguments);
    if (!result.started) return tool.string() + " не тръгва: " + result.error;
    if (result.exitStatus != 0) return tool.filename().string() + ": " + result.output;
    return {};
}

class Gatherer {
public:
    Gatherer(const fs::path& contents, const SelfContainedSources& sources)
        : frameworks_(contents / "Frameworks"), sources_(sources) {}

    // Puts every library that `objects` need, and what those need, into Frameworks.
    std::string gather(std::deque<fs::path> objects) {
        while (!objects.empty()) {
            const auto object = objects.front();
            objects.pop_front();
            auto links = readElfLinks(object);
            if (!links) return object.string() + ": не се чете като ELF";
            for (const auto& name : links->needed) {
                if (isSystemLibrary(name) || std::filesystem::exists(frameworks_ / name)) continue;
                auto source = find(name);
                if (source.empty())
                    return "библиотеката " + name + ", нужна на " + object.string() + ", не е на тази машина";
                if (auto error = copy(source, frameworks_ / name); !error.empty()) return error;
                objects.push_back(frameworks_ / name);
            }
        }
        return {};
    }

    fs::path find(const std::string& name) const { return findInFolders(name, sources_.libraryFolders); }

    // The file itself, not a link to it: the bundle holds each library once, under its name.
    static std::string copy(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(to, fs::perms(0644), ec);
        return ec ? from.string() + " -> " + to.string() + ": " + ec.message() : std::string();
    }

private:
    fs::path frameworks_;
    const SelfContainedSources& sources_;
};

std::string copyQtPlugins(const SelfContainedSources& sources, const fs::path& plugins,
                          std::deque<fs::path>& added) {
    for (const auto& kind : qtPluginKinds) {
        const fs::path from = sources.qtPlugins / kind.folder;
        std::vector<fs::path> chosen;
        if (kind.only.empty()) {
            chosen = elfFilesIn(from, false);
        } else {
            for (const char* name : kind.only)
                chosen.push_back(from / name);
        }
        if (chosen.empty()) return "няма Qt приставки " + from.string() + " (scripts/deps ги слага)";
        for (const auto& plugin : chosen) {
            if (!fs::is_regular_file(plugin))
                return "няма Qt приставка " + plugin.string() + " (scripts/deps я слага)";
            const auto to = plugins / kind.folder / plugin.filename();
            if (auto error = Gatherer::copy(plugin, to); !error.empty()) return error;
            added.push_back(to);
        }
    }
    return {};
}

// "$ORIGIN/<the way from the object's folder to Frameworks>", for the objects that need a library
// from there; the root helper keeps none.
std::string setRunPaths(const fs::path& contents, const SelfContainedSources& sources) {
    const auto frameworks = contents / "Frameworks";
    for (const auto& object : elfFilesIn(contents, true)) {
        if (object.filename() == rootHelperName) continue;
        auto links = readElfLinks(object);
        if (!links) return object.string() + ": не се чете като ELF";
        if (std::all_of(links->needed.begin(), links->needed.end(), isSystemLibrary) &&
            links->runPath.empty())
            continue;
        auto way = frameworks.lexically_relative(object.parent_path()).string();
        const std::string runPath = way == "." ? "$ORIGIN" : "$ORIGIN/" + way;
        if (auto error = run(sources.patchelf, {"--set-rpath", runPath, object.string()}); !error.empty())
            return error;
    }
    return {};
}

} // namespace

std::string makeSelfContained(const fs::path& build, const fs::path& staged,
                              const SelfContainedSources& sources) {
    for (const auto& tool : {sources.patchelf, sources.strip}) {
        if (access(tool.c_str(), X_OK) != 0) return tool.string() + " липсва (scripts/deps го слага)";
    }
    try {
        copyTree(build, staged);
    } catch (const UpdateError& error) {
        return error.what();
    }
    const auto contents = staged / "Contents";
    const auto macos = contents / "MacOS";
    const auto frameworks = contents / "Frameworks";
    std::error_code ec;
    fs::create_directories(frameworks, ec);
    if (ec) return frameworks.string() + ": " + ec.message();

    // The build's programs carry their debug information; a user's copy does not need it.
    std::deque<fs::path> objects;
    for (const auto& program : elfFilesIn(macos, false)) {
        if (auto error = run(sources.strip, {"--strip-debug", program.string()}); !error.empty())
            return error;
        if (program.filename() != rootHelperName) objects.push_back(program);
    }

    // The trust step's certutil, which stock desktops lack, with the modules NSS opens by name.
    if (!fs::is_regular_file(sources.certutil)) return sources.certutil.string() + " липсва (libnss3-tools)";
    if (auto error = Gatherer::copy(sources.certutil, macos / "certutil"); !error.empty()) return error;
    fs::permissions(macos / "certutil", fs::perms(0755), ec);
    objects.push_back(macos / "certutil");
    Gatherer gatherer(contents, sources);
    for (const char* module : nssModules) {
        auto source = gatherer.find(module);
        if (source.empty()) return std::string(module) + " липсва (libnss3)";
        if (auto error = Gatherer::copy(source, frameworks / module); !error.empty()) return error;
        objects.push_back(frameworks / module);
    }
    if (auto error = gatherer.gather(std::move(objects)); !error.empty()) return error;

    // Qt's plugins and texts, for a bundle whose code draws with Qt.
    if (fs::exists(frameworks / qtGui)) {
        std::deque<fs::path> plugins;
        if (auto error = copyQtPlugins(sources, frameworks / "plugins", plugins); !error.empty())
            return error;
        if (auto error = gatherer.gather(std::move(plugins)); !error.empty()) return error;
        for (const char* name : qtTranslations) {
            if (auto error =
                    Gatherer::copy(sources.qtTranslations / name, frameworks / "translations" / name);
                !error.empty())
                return error;
        }
        std::string error;
        if (!files::replaceAtomically(macos / "qt.conf", qtConf, 0644, &error)) return error;
    }
    return setRunPaths(contents, sources);
}

} // namespace mscan::release
