/*
 * Finds a SANE backend's shared library, loads it and calls its entry points directly through
 * dlsym. Listing drives everything: the first call loads and initialises the backend, and later
 * calls reuse it until the destructor ends it. A failed load or a wrong SANE version is remembered
 * and reported again on every later listing, while a failed initialisation or listing is tried
 * afresh. A separate static path asks a copy already loaded in the process to list, without
 * touching any object's state.
 */
#include "scanner/sane/backend_library.h"

#include "base/text.h"

#include <dlfcn.h>
#include <unistd.h>

namespace mscan {

namespace fs = std::filesystem;

BackendLibrary::BackendLibrary(std::string name, std::vector<fs::path> searchPath)
    : name_(std::move(name)), searchPath_(std::move(searchPath)) {}

BackendLibrary::~BackendLibrary() {
    // Must come before dlclose, since exit_ points into the library. It may be null: load does not
    // insist on that symbol.
    if (initialised_ && exit_) exit_();
    if (library_) dlclose(library_);
}

std::vector<fs::path> BackendLibrary::searchPath(const char* ldLibraryPath) {
    std::vector<fs::path> path;
    if (ldLibraryPath) {
        for (const auto& dir : text::split(ldLibraryPath, ":", true))
            path.emplace_back(dir);
    }
    // Added last, so a library found in one of the LD_LIBRARY_PATH folders wins over SANE's own.
    path.emplace_back(MSCAN_SANE_BACKEND_DIR);
    return path;
}

std::string BackendLibrary::fileOf(const std::string& name) {
    return "libsane-" + name + ".so." + std::to_string(SANE_CURRENT_MAJOR);
}

std::optional<fs::path> BackendLibrary::find(const std::string& name,
                                             const std::vector<fs::path>& searchPath) {
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') return std::nullopt;
    for (const auto& dir : searchPath) {
        if (access((dir / fileOf(name)).c_str(), R_OK) == 0) return dir / fileOf(name);
    }
    return std::nullopt;
}

void BackendLibrary::listInLoadedCopy(const std::string& name, const std::vector<fs::path>& searchPath) {
    auto file = find(name, searchPath);
    if (!file) return;
    // RTLD_NOLOAD yields a handle only if the library is already loaded and adds a reference to
    // it; the dlclose below gives back just that reference, so the copy stays loaded.
    void* library = dlopen(file->c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (!library) return;
    auto getDevices = reinterpret_cast<GetDevices>(dlsym(library, ("sane_" + name + "_get_devices").c_str()));
    const SANE_Device** list = nullptr;
    if (getDevices) getDevices(&list, SANE_FALSE);
    dlclose(library);
}

bool BackendLibrary::load(std::string& failure) {
    std::string file = fileOf(name_);
    auto found = find(name_, searchPath_);
    if (!found) {
        failure = "няма " + file;
        return false;
    }
    library_ = dlopen(found->c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library_) {
        const char* why = dlerror();
        failure = why ? why : found->string();
        return false;
    }
    std::string prefix = "sane_" + name_ + "_";
    init_ = reinterpret_cast<Init>(dlsym(library_, (prefix + "init").c_str()));
    exit_ = reinterpret_cast<Exit>(dlsym(library_, (prefix + "exit").c_str()));
    getDevices_ = reinterpret_cast<GetDevices>(dlsym(library_, (prefix + "get_devices").c_str()));
    // library_ stays set on this failure, so it alone does not mean that the backend can be used.
    if (!init_ || !getDevices_) {
        failure = file + " не е драйвер на SANE";
        return false;
    }
    return true;
}

std::optional<std::vector<sane::DeviceInfo>> BackendLibrary::list(bool localOnly, std::string& failure) {
    if (!initialised_) {
        // usable_ is tested first: a library without the needed symbols is still loaded, and going
        // by library_ alone would lead to calling a null init_. The caller passes failure in
        // empty, and a repeated call gets the remembered reason.
        if (!usable_ || (!library_ && !load(failure))) {
            usable_ = false;
            if (failure.empty()) failure = loadFailure_;
            loadFailure_ = failure;
            return std::nullopt;
        }
        SANE_Int version = 0;
        SANE_Status status = init_(&version, nullptr);
        // initialised_ stays false and the library stays loaded, so the next listing calls init_
        // again without loading.
        if (status != SANE_STATUS_GOOD) {
            failure = sane_strstatus(status);
            return std::nullopt;
        }
        // Set even when the version does not match, because init_ succeeded and the destructor
        // must pair it with exit_.
        initialised_ = true;
        if (SANE_VERSION_MAJOR(version) != SANE_CURRENT_MAJOR) loadFailure_ = "несъвместима версия на SANE";
    }
    if (!loadFailure_.empty()) {
        failure = loadFailure_;
        return std::nullopt;
    }
    const SANE_Device** devices = nullptr;
    SANE_Status status = getDevices_(&devices, localOnly ? SANE_TRUE : SANE_FALSE);
    if (status != SANE_STATUS_GOOD || !devices) {
        // A good status with a null list is reported as an I/O error, since the text for a good
        // status would explain nothing.
        failure = sane_strstatus(status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status);
        return std::nullopt;
    }
    auto text = [](SANE_String_Const s) { return s ? std::string(s) : std::string(); };
    // The strings are copied because SANE keeps its list valid only until the next
    // sane_get_devices or sane_exit.
    std::vector<sane::DeviceInfo> found;
    for (const SANE_Device** entry = devices; *entry; ++entry) {
        // A device without a name cannot be opened; leave it out rather than stop the listing.
        if (!(*entry)->name || !*(*entry)->name) continue;
        // Backend "test" with device "0" becomes "test:0"; null vendor, model or type texts become
        // empty strings.
        found.push_back({name_ + ":" + (*entry)->name, text((*entry)->vendor), text((*entry)->model),
                         text((*entry)->type)});
    }
    return found;
}

} // namespace mscan
