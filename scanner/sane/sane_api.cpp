/*
 * Wraps the process-wide SANE calls and copies the device list into owned strings. `bindThread`
 * must run first on the thread that will make the calls, then `init`, any listings and `exit`,
 * whose asserts compare the caller with the recorded thread.
 */
#include "scanner/sane/sane_api.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <thread>
#include <utility>

namespace mscan::sane {

namespace {
// The default id belongs to no running thread, so onThread() is false until bindThread() has run.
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
    // SANE owns the list and may replace it at the next listing, hence the copies; a null field
    // becomes an empty string.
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

} // namespace mscan::sane
