#include "scanner/sane/sane_api.h"

#include <dlfcn.h>
#include <string>

namespace mscan::sane {

namespace {

using StatusWords = SANE_String_Const (*)(SANE_Status);

// SANE's own words for a status (sane_strstatus), from its library. A session helper runs its
// backend without that library and everything it loads (libusb, libxml2, ICU...), which would
// cost every session's start; it loads it only should a status have to be told in words. Where
// the library is loaded already, this finds it there.
StatusWords statusWords() {
    static const StatusWords words = []() -> StatusWords {
        void* library = dlopen("libsane.so.1", RTLD_LAZY | RTLD_LOCAL);
        return library ? reinterpret_cast<StatusWords>(dlsym(library, "sane_strstatus")) : nullptr;
    }();
    return words;
}

} // namespace

std::string statusText(SANE_Status status) {
    // sane_strstatus keeps no state: any thread may ask, the session threads and helpers among them.
    StatusWords words = statusWords();
    SANE_String_Const text = words ? words(status) : nullptr;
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
