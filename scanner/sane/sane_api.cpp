#include "scanner/sane/sane_api.h"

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

std::string statusText(SANE_Status status) {
    // sane_strstatus keeps no state: any thread may ask, the session threads and helpers among them.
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

} // namespace mscan::sane
