#include "scanner/sane/sane_api.h"

#include "scanner/sane/backend_library.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <thread>
#include <utility>

namespace mscan::sane {

namespace {
std::atomic<std::thread::id> saneThread{};
} // namespace

void bindThread() {
    saneThread.store(std::this_thread::get_id());
}

bool onThread() {
    return saneThread.load() == std::this_thread::get_id();
}

SANE_Status init() {
    assert(onThread());
    SANE_Int version = 0;
    return sane_init(&version, nullptr);
}

void exit() {
    assert(onThread());
    sane_exit();
}

std::optional<std::vector<DeviceInfo>> getDevices(bool localOnly) {
    assert(onThread());
    const SANE_Device** list = nullptr;
    if (sane_get_devices(&list, localOnly ? SANE_TRUE : SANE_FALSE) != SANE_STATUS_GOOD || !list) {
        return std::nullopt;
    }
    auto text = [](SANE_String_Const s) { return s ? std::string(s) : std::string(); };
    std::vector<DeviceInfo> devices;
    for (const SANE_Device** entry = list; *entry; ++entry) {
        // A device without a name cannot be opened; leave it out rather than stop the listing.
        if (!(*entry)->name || !*(*entry)->name) continue;
        devices.push_back(
            {(*entry)->name, text((*entry)->vendor), text((*entry)->model), text((*entry)->type)});
    }
    return devices;
}

void listOwnDevices(const std::string& name) {
    assert(onThread());
    auto colon = name.find(':');
    if (colon == std::string::npos) return;
    BackendLibrary::listInLoadedCopy(name.substr(0, colon),
                                     BackendLibrary::searchPath(std::getenv("LD_LIBRARY_PATH")));
}

std::string statusText(SANE_Status status) {
    // sane_strstatus keeps no state; it is still called on the SANE thread like everything else.
    assert(onThread());
    SANE_String_Const text = sane_strstatus(status);
    return text ? text : "SANE състояние " + std::to_string(static_cast<int>(status));
}

DeviceError errorFrom(SANE_Status status) {
    using Code = DeviceError::Code;
    Code code = Code::failed;
    switch (status) {
    case SANE_STATUS_NO_DOCS:
        code = Code::noDocuments;
        break;
    case SANE_STATUS_JAMMED:
        code = Code::jammed;
        break;
    case SANE_STATUS_COVER_OPEN:
        code = Code::coverOpen;
        break;
    case SANE_STATUS_DEVICE_BUSY:
        code = Code::busy;
        break;
    case SANE_STATUS_CANCELLED:
        code = Code::cancelled;
        break;
    case SANE_STATUS_IO_ERROR:
        code = Code::ioError;
        break;
    case SANE_STATUS_ACCESS_DENIED:
        code = Code::accessDenied;
        break;
    case SANE_STATUS_INVAL:
    case SANE_STATUS_UNSUPPORTED:
        code = Code::invalid;
        break;
    default:
        break;
    }
    return {code, statusText(status)};
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Handle Handle::open(const std::string& name, SANE_Status& status) {
    assert(onThread());
    Handle result;
    SANE_Handle raw = nullptr;
    status = sane_open(name.c_str(), &raw);
    if (status == SANE_STATUS_GOOD) result.handle_ = raw;
    return result;
}

void Handle::close() {
    if (!handle_) return;
    assert(onThread());
    sane_cancel(handle_);
    sane_close(handle_);
    handle_ = nullptr;
}

int Handle::optionCount() const {
    assert(onThread());
    SANE_Int count = 0;
    if (sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return 0;
    return count;
}

const SANE_Option_Descriptor* Handle::descriptor(int index) const {
    assert(onThread());
    return sane_get_option_descriptor(handle_, index);
}

std::optional<int> Handle::find(const std::string& name) const {
    int count = optionCount();
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = descriptor(i);
        if (d && d->name && name == d->name) return i;
    }
    return std::nullopt;
}

SANE_Status Handle::getValue(int index, void* value) const {
    assert(onThread());
    return sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, value, nullptr);
}

SANE_Status Handle::setValue(int index, void* value, SANE_Int* info) {
    assert(onThread());
    return sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, value, info);
}

SANE_Status Handle::setAuto(int index, SANE_Int* info) {
    assert(onThread());
    return sane_control_option(handle_, index, SANE_ACTION_SET_AUTO, nullptr, info);
}

SANE_Status Handle::parameters(SANE_Parameters& params) const {
    assert(onThread());
    return sane_get_parameters(handle_, &params);
}

SANE_Status Handle::start() {
    assert(onThread());
    return sane_start(handle_);
}

SANE_Status Handle::read(SANE_Byte* data, SANE_Int maxLength, SANE_Int& length) {
    assert(onThread());
    length = 0;
    return sane_read(handle_, data, maxLength, &length);
}

void Handle::cancel() {
    assert(onThread());
    sane_cancel(handle_);
}

} // namespace mscan::sane
