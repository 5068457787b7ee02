#include "scanner/sane/sane_runtime.h"

#include "scanner/sane/sane_api.h"

namespace mscan {

SaneRuntime::SaneRuntime() {
    post([this] {
        sane::bindThread();
        ready_ = sane::init() == SANE_STATUS_GOOD;
    });
}

SaneRuntime::~SaneRuntime() {
    // Queued work (a device's last close among it) runs first; the queue then joins its thread.
    post([this] {
        if (ready_) sane::exit();
        ready_ = false;
    });
}

} // namespace mscan
