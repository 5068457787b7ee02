#include "scanner/sane_common/sane_status.h"

#include <dlfcn.h>
#include <string>
#include <utility>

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
    // The statuses a device's error tells apart; any other is a failure without more to say.
    static constexpr std::pair<SANE_Status, Code> codes[] = {
        {SANE_STATUS_NO_DOCS, Code::noDocuments},        {SANE_STATUS_JAMMED, Code::jammed},
        {SANE_STATUS_COVER_OPEN, Code::coverOpen},       {SANE_STATUS_DEVICE_BUSY, Code::busy},
        {SANE_STATUS_CANCELLED, Code::cancelled},        {SANE_STATUS_IO_ERROR, Code::ioError},
        {SANE_STATUS_ACCESS_DENIED, Code::accessDenied}, {SANE_STATUS_INVAL, Code::invalid},
        {SANE_STATUS_UNSUPPORTED, Code::invalid},
    };
    Code code = Code::failed;
    for (const auto& [known, itsCode] : codes)
        if (status == known) code = itsCode;
    return {code, statusText(status)};
}

} // namespace mscan::sane
