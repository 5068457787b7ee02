/*
 * Loads one SANE backend in steps, each done only when first needed: the library with its entry
 * points, then sane_init, then the calls of an open device. Both list() and open() go through
 * initialise(), which remembers a failed load or a wrong version and gives the same answer from
 * then on. An opened device is driven through a handle with its own copy of the call table, whose
 * pointers lead into the library. So handles go first, then sane_exit runs, then the library is
 * unloaded.
 */
#include "scanner/backend_loader/backend_library.h"

#include "base/text.h"
#include "scanner/backend_loader/thread_settle.h"

#include <dlfcn.h>
#include <unistd.h>

namespace mscan {

namespace fs = std::filesystem;

// An open device of this backend; cancels and closes it when it goes. The backend's own threads are
// let settle (thread_settle.h) before each call that may cancel its reader: a cancel, a start (which
// ends the reader of the page before), and a read that may bring the frame's last bytes (the read
// that comes to the end of the frame ends the reader before it returns). A reader still writing the
// last bytes is blocked on the full pipe, so that read cannot bring them all; the next one waits
// again, for the reader to have finished.
class BackendLibrary::DeviceHandle final : public sane::ScanHandle {
public:
    DeviceHandle(const Session& calls, SANE_Handle handle) : calls_(calls), handle_(handle) {}
    ~DeviceHandle() override {
        sane::otherThreadsSettle(sane::settleLimit);
        calls_.cancel(handle_);
        calls_.close(handle_);
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    const SANE_Option_Descriptor* descriptor(int index) const override {
        return calls_.descriptor(handle_, index);
    }
    SANE_Status getValue(int index, void* value) const override {
        return calls_.control(handle_, index, SANE_ACTION_GET_VALUE, value, nullptr);
    }
    SANE_Status setValue(int index, void* value, SANE_Int* info) override {
        return calls_.control(handle_, index, SANE_ACTION_SET_VALUE, value, info);
    }
    SANE_Status setAuto(int index, SANE_Int* info) override {
        return calls_.control(handle_, index, SANE_ACTION_SET_AUTO, nullptr, info);
    }
    // Besides passing the answer on, this tells read() where the frame ends, so it has to be
    // called after each start(). With an unknown height (lines of -1) the size stays unset. The
    // product is taken in 64 bits: 40000 lines of 84192 bytes are 3367680000, more than a 32-bit
    // int holds.
    SANE_Status parameters(SANE_Parameters& params) const override {
        const SANE_Status status = calls_.parameters(handle_, &params);
        if (status == SANE_STATUS_GOOD && params.lines > 0 && params.bytes_per_line > 0)
            frameBytes_ = static_cast<std::int64_t>(params.lines) * params.bytes_per_line;
        return status;
    }
    SANE_Status start() override {
        sane::otherThreadsSettle(sane::settleLimit);
        // Each frame is counted from nothing; the size of the frame before would make read() wait
        // at the wrong place.
        frameBytes_ = -1;
        readBytes_ = 0;
        return calls_.start(handle_);
    }
    SANE_Status read(SANE_Byte* data, SANE_Int maxLength, SANE_Int& length) override {
        // Waits only when this read could reach the end of the frame. With 1000 bytes in the frame
        // and reads of 400, the reads at 0 and 400 go straight on, and the one at 800 waits, as
        // 200 bytes are left.
        if (frameBytes_ >= 0 && frameBytes_ - readBytes_ <= maxLength)
            sane::otherThreadsSettle(sane::settleLimit);
        // A backend that fails without setting the length then reports no bytes.
        length = 0;
        const SANE_Status status = calls_.read(handle_, data, maxLength, &length);
        if (status == SANE_STATUS_GOOD) readBytes_ += length;
        return status;
    }
    void cancel() override {
        sane::otherThreadsSettle(sane::settleLimit);
        calls_.cancel(handle_);
    }

private:
    Session calls_;
    SANE_Handle handle_;
    // The frame's size as the backend announced it after the start (-1: unknown height), and what
    // has been read of it.
    mutable std::int64_t frameBytes_ = -1;
    std::int64_t readBytes_ = 0;
};

BackendLibrary::BackendLibrary(std::string name, std::vector<fs::path> searchPath)
    : name_(std::move(name)), searchPath_(std::move(searchPath)) {}

BackendLibrary::~BackendLibrary() {
    // sane_exit is code of the library, so it runs before the unloading. It is skipped when
    // sane_init never succeeded, and when the backend has no such function, which load() accepts.
    if (initialised_ && exit_) exit_();
    if (library_) dlclose(library_);
}

std::vector<fs::path> BackendLibrary::searchPath(const char* ldLibraryPath) {
    std::vector<fs::path> path;
    if (ldLibraryPath) {
        for (const auto& dir : text::split(ldLibraryPath, ":", true))
            path.emplace_back(dir);
    }
    // Last, because find() takes the first match: a folder of LD_LIBRARY_PATH wins over the
    // built-in one.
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
        // A library that is there but cannot be read is passed over, and the search goes on in the
        // next folder.
        if (access((dir / fileOf(name)).c_str(), R_OK) == 0) return dir / fileOf(name);
    }
    return std::nullopt;
}

bool BackendLibrary::load(std::string& failure) {
    std::string file = fileOf(name_);
    auto found = find(name_, searchPath_);
    if (!found) {
        failure = "няма " + file;
        return false;
    }
    // RTLD_LOCAL keeps the backend's symbols from resolving those of libraries loaded later.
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
    // The library stays open here until the destructor; initialise() marks the backend unusable,
    // so the missing functions are never called.
    if (!init_ || !getDevices_) {
        failure = file + " не е драйвер на SANE";
        return false;
    }
    return true;
}

bool BackendLibrary::initialise(std::string& failure) {
    if (!initialised_) {
        if (!usable_ || (!library_ && !load(failure))) {
            usable_ = false;
            if (failure.empty()) failure = loadFailure_;
            loadFailure_ = failure;
            return false;
        }
        SANE_Int version = 0;
        // No authorisation callback is given, so the backend has no way to ask for a password. A
        // failure here is not remembered: the next call tries sane_init again.
        SANE_Status status = init_(&version, nullptr);
        if (status != SANE_STATUS_GOOD) {
            failure = sane::statusText(status);
            return false;
        }
        // Set before the version is looked at, so that a backend refused for its version still
        // gets its sane_exit.
        initialised_ = true;
        if (SANE_VERSION_MAJOR(version) != SANE_CURRENT_MAJOR) loadFailure_ = "несъвместима версия на SANE";
    }
    if (!loadFailure_.empty()) {
        failure = loadFailure_;
        return false;
    }
    return true;
}

std::optional<std::vector<sane::DeviceInfo>> BackendLibrary::list(bool localOnly, std::string& failure) {
    if (!initialise(failure)) return std::nullopt;
    const SANE_Device** devices = nullptr;
    SANE_Status status = getDevices_(&devices, localOnly ? SANE_TRUE : SANE_FALSE);
    if (status != SANE_STATUS_GOOD || !devices) {
        // Success without a list counts as an I/O error, so the reason never reads as a success.
        failure = sane::statusText(status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status);
        return std::nullopt;
    }
    auto text = [](SANE_String_Const s) { return s ? std::string(s) : std::string(); };
    std::vector<sane::DeviceInfo> found;
    // The list ends with a null pointer and belongs to the backend, which may reuse it at the next
    // listing; the texts are therefore copied.
    for (const SANE_Device** entry = devices; *entry; ++entry) {
        // A device without a name cannot be opened; leave it out rather than stop the listing.
        if (!(*entry)->name || !*(*entry)->name) continue;
        found.push_back({name_ + ":" + (*entry)->name, text((*entry)->vendor), text((*entry)->model),
                         text((*entry)->type)});
    }
    return found;
}

std::unique_ptr<sane::ScanHandle> BackendLibrary::open(const std::string& device, SANE_Status& status,
                                                       std::string& failure) {
    // Stands for the failures that come before the backend is asked to open anything.
    status = SANE_STATUS_IO_ERROR;
    if (!initialise(failure)) return nullptr;
    // The table is stored only once it is complete, so a set `open` means that all of it can be
    // called; after a failed lookup the next open() looks again.
    if (!session_.open) {
        std::string prefix = "sane_" + name_ + "_";
        auto symbol = [&](const char* op) { return dlsym(library_, (prefix + op).c_str()); };
        Session calls;
        calls.open = reinterpret_cast<decltype(calls.open)>(symbol("open"));
        calls.close = reinterpret_cast<decltype(calls.close)>(symbol("close"));
        calls.descriptor = reinterpret_cast<decltype(calls.descriptor)>(symbol("get_option_descriptor"));
        calls.control = reinterpret_cast<decltype(calls.control)>(symbol("control_option"));
        calls.parameters = reinterpret_cast<decltype(calls.parameters)>(symbol("get_parameters"));
        calls.start = reinterpret_cast<decltype(calls.start)>(symbol("start"));
        calls.read = reinterpret_cast<decltype(calls.read)>(symbol("read"));
        calls.cancel = reinterpret_cast<decltype(calls.cancel)>(symbol("cancel"));
        // A backend that cannot scan may still be opened and asked for its options.
        if (!calls.parameters)
            calls.parameters = [](SANE_Handle, SANE_Parameters*) { return SANE_STATUS_UNSUPPORTED; };
        if (!calls.start) calls.start = [](SANE_Handle) { return SANE_STATUS_UNSUPPORTED; };
        if (!calls.read)
            calls.read = [](SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; };
        // The handle calls cancel without testing the pointer, also when it is destroyed, so a
        // call that does nothing takes the place of a missing one.
        if (!calls.cancel) calls.cancel = [](SANE_Handle) {};
        if (!calls.open || !calls.close || !calls.descriptor || !calls.control) {
            failure = fileOf(name_) + " не е драйвер на SANE";
            return nullptr;
        }
        session_ = calls;
    }
    SANE_Handle handle = nullptr;
    status = session_.open(device.c_str(), &handle);
    // `failure` stays as it was here; the status alone tells why. A good status without a handle
    // is turned into an error, so that null never comes with success.
    if (status != SANE_STATUS_GOOD || !handle) {
        if (status == SANE_STATUS_GOOD) status = SANE_STATUS_IO_ERROR;
        return nullptr;
    }
    return std::make_unique<DeviceHandle>(session_, handle);
}

} // namespace mscan
