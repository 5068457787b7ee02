#pragma once
// A bundle that carries what it runs on: the libraries its programs need, Qt's plugins and
// translations, and the certutil the trust step runs, with run paths that find them inside.
//
//   Contents/MacOS/       the programs, certutil, qt.conf
//   Contents/Frameworks/  the libraries; plugins/<kind>/ Qt's plugins; translations/ Qt's texts

#include <filesystem>
#include <string>
#include <vector>

namespace mscan::release {

// Where the parts come from on the maker's machine.
struct SelfContainedSources {
    std::filesystem::path qtPlugins;
    std::filesystem::path qtTranslations;
    std::filesystem::path certutil = "/usr/bin/certutil";
    std::vector<std::filesystem::path> libraryFolders; // where the loader finds the libraries here
    std::filesystem::path patchelf = "/usr/bin/patchelf";
    std::filesystem::path strip = "/usr/bin/strip";
};

// Copies the build's bundle `build` to `staged` (which must not exist) and completes it; the
// programs lose their debug information. An empty text when it is done, else what went wrong.
std::string makeSelfContained(const std::filesystem::path& build, const std::filesystem::path& staged,
                              const SelfContainedSources& sources);

} // namespace mscan::release
