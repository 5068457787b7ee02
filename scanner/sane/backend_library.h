#pragma once
// One SANE backend loaded straight from its library (libsane-<name>.so.1), the way SANE's own
// dynamic-loading backend loads it, so that a process can list each backend on its own and keep it
// loaded between listings. The probe helper lists with it; the agent itself goes through SANE and
// only asks the copy SANE loaded, now and then, to list.

#include "scanner/sane/sane_api.h"

#include <filesystem>
#include <optional>
#include <sane/sane.h>
#include <string>
#include <vector>

namespace mscan {

class BackendLibrary {
public:
    // `searchPath`: the folders to look in, in order (LD_LIBRARY_PATH's, then SANE's own).
    BackendLibrary(std::string name, std::vector<std::filesystem::path> searchPath);
    // sane_exit of an initialised backend, then the library is unloaded.
    ~BackendLibrary();
    BackendLibrary(const BackendLibrary&) = delete;
    BackendLibrary& operator=(const BackendLibrary&) = delete;

    const std::string& name() const { return name_; }

    // The backend's devices, named "<backend>:<device>" as SANE names them; loads and initialises
    // the backend first if it is not yet. None with the reason in `failure`.
    std::optional<std::vector<sane::DeviceInfo>> list(bool localOnly, std::string& failure);

    // The folders SANE loads backends from: LD_LIBRARY_PATH's (a null value: none), then its own.
    static std::vector<std::filesystem::path> searchPath(const char* ldLibraryPath);
    // The library of backend `name` on `searchPath`; none when there is none, or when the name
    // is no plain word (it could point the path elsewhere).
    static std::optional<std::filesystem::path> find(const std::string& name,
                                                     const std::vector<std::filesystem::path>& searchPath);
    // Asks backend `name` to list its devices in the copy this process has already loaded (and
    // SANE started); nothing when none is loaded, so no new copy is ever started here.
    static void listInLoadedCopy(const std::string& name,
                                 const std::vector<std::filesystem::path>& searchPath);

private:
    bool load(std::string& failure);
    static std::string fileOf(const std::string& name);

    using Init = SANE_Status (*)(SANE_Int*, SANE_Auth_Callback);
    using Exit = void (*)();
    using GetDevices = SANE_Status (*)(const SANE_Device***, SANE_Bool);

    std::string name_;
    std::vector<std::filesystem::path> searchPath_;
    void* library_ = nullptr;
    Init init_ = nullptr;
    Exit exit_ = nullptr;
    GetDevices getDevices_ = nullptr;
    bool initialised_ = false;
    bool usable_ = true;      // false once it could not be loaded: it is not tried again
    std::string loadFailure_; // why it cannot be used, once that is known
};

} // namespace mscan
