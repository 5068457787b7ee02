// SANE backends for the tests, built once per behaviour, each under its own backend name
// (FAKE_BACKEND).
//
// Four misbehave while they list their devices, for the discovery tests:
//   hang   never answers;
//   crash  brings its process down;
//   late   answers once the FIFO named by MSCAN_LATE_FIFO has a writer, with as many devices
//          ("late-0", "late-1" ...) as the file named by MSCAN_LATE_COUNT says (one without it).
//   known  lists "known-0" and opens it, but only once it has listed it in the same process, as
//          some backends do; the device has no options of its own.
// The others of these four open no device.
//
// The rest (built with FAKE_SCANNER) list at once one device "<backend>-0", vendor "Fake", type
// "virtual device", and really scan (fake_scanner.h), so that a session meets its fault at a known point:
//   fakescan    model "Scanner": scans without a fault;
//   hangopen    model "Hang Open": sane_open never returns;
//   hangstart   model "Hang Start": sane_start of the first page never returns;
//   hangread    model "Hang Read": two pages complete; the third delivers half its rows, then sane_read
//               never returns (a sane_cancel, from any thread, returns but does not wake it);
//   hangcancel  model "Hang Cancel": two pages complete; from the middle of the third on, sane_read
//               delivers one row per 50 ms up to the page's end; a sane_cancel (so also sane_close or
//               sane_exit) in that time never returns, while sane_read on another thread carries on
//               as before, the cancel unseen;
//   jamhang     model "Jam Hang": two pages complete; mid-third page sane_read answers
//               SANE_STATUS_JAMMED, and the sane_cancel that follows never returns;
//   freeze      model "Freeze": two pages complete; mid-third page the process deadlocks for good, every
//               thread at its next allocation, as when a backend's reader thread, cancelled
//               asynchronously, dies holding the allocator's lock (process_freeze.h; SIGKILL ends it);
//   crashread   model "Crash Read": two pages complete; mid-third page the process aborts;
//   endless     model "Endless Page": two pages complete; the third is of unknown height (lines -1) and
//               never ends: every sane_read hands out as many bytes as it is asked for;
//   hugepage    model "Huge Page": two pages complete; the third is announced as 200000 x 200000 pixels
//               of 16 bits (80 GB), and its rows come as any page's do.
// "Never returns" is a wait for good that costs no CPU: only a signal that ends the process ends it.
// Pages are counted from the open on, sources and feeder runs alike, so "the third page" is the third
// since sane_open; with fewer pages in the feeder a fault of the third page never comes.
//
// The scanning device. Options: 0 the option count; "source" (string list "Flatbed", "ADF"; default
// "ADF"); "mode" (string list "Gray"); "resolution" (int, dpi, word list 75, 100, 150, 300; default 100);
// "tl-x", "tl-y", "br-x", "br-y" (fixed, mm, ranges 0..210 and 0..297; default the whole area). A value
// outside its constraint is refused with SANE_STATUS_INVAL, a set while a page is being read with
// SANE_STATUS_DEVICE_BUSY; a set of the resolution or the area reports SANE_INFO_RELOAD_PARAMS.
// Parameters: SANE_FRAME_GRAY, depth 8, last frame, one byte per pixel and no padding; pixels per line
// and lines from the area at the resolution (truncated: 826 x 1169 by default), always known (but for the
// third pages of endless and hugepage, above). Every byte of row r of page p (from 0) is (p * 16 + r) &
// 0xff (fakePagePixel). "ADF" is a feeder of 3 pages (MSCAN_FAKE_PAGES overrides), after which sane_start
// answers SANE_STATUS_NO_DOCS once and the feeder is full again; "Flatbed" gives one page per sane_start.
// sane_read hands out at most the caller's maximum and at most 1 KiB per call (but on endless's third
// page), then SANE_STATUS_EOF; sane_cancel ends the page, and the next read answers
// SANE_STATUS_CANCELLED. Blocking I/O only: non-blocking mode and a select descriptor are unsupported.
// When MSCAN_FAKE_FAULT_MARK names a file, the backend appends "<backend> <point>" to it as it reaches
// its fault, so that a test waits on that event: "open", "start", "read" (hangread, crashread), "slow"
// (the first slow row of hangcancel), "jam" (jamhang's jam), "cancel" (the cancel of either that
// never returns) and "freeze" (once the freeze holds).

#if FAKE_SCANNER
#include "tests/fakes/fake_scanner.h"
#endif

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

} // namespace

#if FAKE_SCANNER

namespace {

using mscan::testing::FakeScanner;
using mscan::testing::ScanFault;

struct Scanning {
    std::string_view backend;
    const char* model;
    ScanFault fault;
};

constexpr Scanning scanningBehaviours[] = {
    {"fakescan", "Scanner", ScanFault::none},
    {"hangopen", "Hang Open", ScanFault::hangOpen},
    {"hangstart", "Hang Start", ScanFault::hangStart},
    {"hangread", "Hang Read", ScanFault::hangRead},
    {"hangcancel", "Hang Cancel", ScanFault::hangCancel},
    {"jamhang", "Jam Hang", ScanFault::jamHang},
    {"freeze", "Freeze", ScanFault::freeze},
    {"crashread", "Crash Read", ScanFault::crashRead},
    {"endless", "Endless Page", ScanFault::endlessPage},
    {"hugepage", "Huge Page", ScanFault::hugePage},
};

// A scanning backend missing from the table does not compile.
consteval Scanning scanningBehaviour() {
    for (const auto& scanning : scanningBehaviours) {
        if (scanning.backend == behaviour) return scanning;
    }
    throw "no such scanning behaviour";
}

FakeScanner& scanner() {
    static FakeScanner device(behaviour, scanningBehaviour().model, scanningBehaviour().fault);
    return device;
}

} // namespace

extern "C" {

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, init)(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, 0);
    return SANE_STATUS_GOOD;
}

// Closes the device if it is open, as sane_exit does every handle.
void FAKE_SYMBOL(FAKE_BACKEND, exit)() {
    scanner().close(&scanner());
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, get_devices)(const SANE_Device*** list, SANE_Bool) {
    *list = scanner().list();
    return SANE_STATUS_GOOD;
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, open)(SANE_String_Const name, SANE_Handle* h) {
    return scanner().open(name, h);
}

void FAKE_SYMBOL(FAKE_BACKEND, close)(SANE_Handle h) {
    scanner().close(h);
}

const SANE_Option_Descriptor* FAKE_SYMBOL(FAKE_BACKEND, get_option_descriptor)(SANE_Handle h,
                                                                               SANE_Int option) {
    return scanner().descriptor(h, option);
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, control_option)(SANE_Handle h, SANE_Int option, SANE_Action action,
                                                      void* value, SANE_Int* info) {
    return scanner().control(h, option, action, value, info);
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, get_parameters)(SANE_Handle h, SANE_Parameters* parameters) {
    return scanner().parameters(h, parameters);
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, start)(SANE_Handle h) {
    return scanner().start(h);
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, read)(SANE_Handle h, SANE_Byte* data, SANE_Int maxLength,
                                            SANE_Int* length) {
    return scanner().read(h, data, maxLength, length);
}

void FAKE_SYMBOL(FAKE_BACKEND, cancel)(SANE_Handle h) {
    scanner().cancel(h);
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, set_io_mode)(SANE_Handle h, SANE_Bool nonBlocking) {
    return scanner().setIoMode(h, nonBlocking);
}

SANE_Status FAKE_SYMBOL(FAKE_BACKEND, get_select_fd)(SANE_Handle h, SANE_Int* fd) {
    return scanner().selectFd(h, fd);
}

} // extern "C"

#else // the backends that misbehave while listing

namespace {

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

#endif // FAKE_SCANNER
