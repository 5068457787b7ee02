// A SANE backend that misbehaves while it lists its devices, for the discovery tests. Built once
// per behaviour, each under its own backend name (FAKE_BACKEND):
//   hang   never answers;
//   crash  brings its process down;
//   late   answers once the FIFO named by MSCAN_LATE_FIFO has a writer, with as many devices
//          ("late-0", "late-1" ...) as the file named by MSCAN_LATE_COUNT says (one without it).
//   known  lists "known-0" and opens it, but only once it has listed it in the same process, as
//          some backends do; the device has no options of its own.
// The others open no device.

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#define FAKE_JOIN(a, b, c) a##b##c
#define FAKE_SYMBOL(backend, op) FAKE_JOIN(sane_, backend, _##op)
#define FAKE_TEXT(x) FAKE_TEXT2(x)
#define FAKE_TEXT2(x) #x

namespace {

constexpr std::string_view behaviour = FAKE_TEXT(FAKE_BACKEND);

std::vector<std::string> lateNames;
std::vector<SANE_Device> lateDevices;
std::vector<const SANE_Device*> lateList;
const SANE_Device* emptyList[] = {nullptr};
SANE_Device knownDevice{"known-0", "Known", "Backend", "virtual device"};
const SANE_Device* knownList[] = {&knownDevice, nullptr};
bool knownListed = false;
SANE_Option_Descriptor optionCount{SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
                                   SANE_TYPE_INT,         SANE_UNIT_NONE,         sizeof(SANE_Word),
                                   SANE_CAP_SOFT_DETECT,  SANE_CONSTRAINT_NONE,   {nullptr}};
int handle = 0;

const SANE_Device** listLate() {
    int count = 1;
    if (const char* file = std::getenv("MSCAN_LATE_COUNT")) std::ifstream(file) >> count;
    lateNames.clear();
    for (int i = 0; i < count; ++i)
        lateNames.push_back("late-" + std::to_string(i));
    lateDevices.clear();
    for (const auto& name : lateNames)
        lateDevices.push_back({name.c_str(), "Late", "Backend", "virtual device"});
    lateList.clear();
    for (const auto& device : lateDevices)
        lateList.push_back(&device);
    lateList.push_back(nullptr);
    return lateList.data();
}

} // namespace

extern "C" {

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, init)(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, 0);
    return SANE_STATUS_GOOD;
}

void FAKE_SYMBOL(FAKE_BACKEND, exit)() {}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, get_devices)(const SANE_Device*** list, SANE_Bool) {
    if (behaviour == "hang") {
        for (;;)
            pause();
    }
    if (behaviour == "crash") std::abort();
    if (behaviour == "late") {
        const char* fifo = std::getenv("MSCAN_LATE_FIFO");
        int fd = fifo ? open(fifo, O_RDONLY) : -1; // blocks until the test holds the FIFO open
        if (fd >= 0) close(fd);
        *list = listLate();
        return SANE_STATUS_GOOD;
    }
    if (behaviour == "known") {
        knownListed = true;
        *list = knownList;
        return SANE_STATUS_GOOD;
    }
    *list = emptyList;
    return SANE_STATUS_GOOD;
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, open)(SANE_String_Const name, SANE_Handle* h) {
    if (behaviour != "known" || !knownListed || std::string_view(name) != "known-0") return SANE_STATUS_INVAL;
    *h = &handle;
    return SANE_STATUS_GOOD;
}

void FAKE_SYMBOL(FAKE_BACKEND, close)(SANE_Handle) {}

void FAKE_SYMBOL(FAKE_BACKEND, cancel)(SANE_Handle) {}

const SANE_Option_Descriptor* FAKE_SYMBOL(FAKE_BACKEND, get_option_descriptor)(SANE_Handle, SANE_Int option) {
    return option == 0 ? &optionCount : nullptr;
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, control_option)(SANE_Handle, SANE_Int option, SANE_Action action,
                                                      void* value, SANE_Int*) {
    if (option != 0 || action != SANE_ACTION_GET_VALUE) return SANE_STATUS_INVAL;
    *static_cast<SANE_Word*>(value) = 1;
    return SANE_STATUS_GOOD;
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, get_parameters)(SANE_Handle, SANE_Parameters*) {
    return SANE_STATUS_INVAL;
}

} // extern "C"
