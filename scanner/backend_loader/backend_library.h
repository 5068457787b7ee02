#pragma once
// One SANE backend loaded straight from its library (libsane-<name>.so.1), the way SANE's own
// dynamic-loading backend loads it, so that a process holds that backend alone: the probe helper
// lists each backend with it and keeps it loaded between listings, and the session helper opens one
// device with it.

#include "scanner/sane_common/sane_device_info.h"
#include "scanner/sane_common/sane_handle.h"
#include "scanner/sane_common/sane_status.h"

#include <filesystem>
#include <memory>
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
    // Opens `device` (the backend's own name for it, without "<backend>:"), loading and
    // initialising the backend first; none with the status (or the reason in `failure`) when it
    // cannot. The handle must go before the library.
    std::unique_ptr<sane::ScanHandle> open(const std::string& device, SANE_Status& status,
                                           std::string& failure);

private:
    class DeviceHandle;

    bool load(std::string& failure);
    bool initialise(std::string& failure);
    static std::string fileOf(const std::string& name);

    using Init = SANE_Status (*)(SANE_Int*, SANE_Auth_Callback);
    using Exit = void (*)();
    using GetDevices = SANE_Status (*)(const SANE_Device***, SANE_Bool);
    // The calls of an open device, found only when a device is opened.
    struct Session {
        SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
        void (*close)(SANE_Handle) = nullptr;
        const SANE_Option_Descriptor* (*descriptor)(SANE_Handle, SANE_Int) = nullptr;
        SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
        SANE_Status (*parameters)(SANE_Handle, SANE_Parameters*) = nullptr;
        SANE_Status (*start)(SANE_Handle) = nullptr;
        SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
        void (*cancel)(SANE_Handle) = nullptr;
    };

    std::string name_;
    std::vector<std::filesystem::path> searchPath_;
    void* library_ = nullptr;
    Init init_ = nullptr;
    Exit exit_ = nullptr;
    GetDevices getDevices_ = nullptr;
    Session session_;
    bool initialised_ = false;
    bool usable_ = true;      // false once it could not be loaded: it is not tried again
    std::string loadFailure_; // why it cannot be used, once that is known
};

} // namespace mscan
