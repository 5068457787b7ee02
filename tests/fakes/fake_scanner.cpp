/*
 * Plays one scanner in memory behind the SANE calls, computing its pixels and misbehaving at a
 * point fixed by its fault. A successful open resets all state; set stores options, start freezes
 * them into page_, and read serves that page's bytes until it has ended. Cancel only raises
 * cancelRequested_, which the next read turns into the page's cancelled state, so the two calls
 * meet through that flag. The faults tied to reading strike on the middle row of the third page,
 * and two of them also leave a flag that makes cancel, and with it close, wait for good.
 */
#include "tests/fakes/fake_scanner.h"

#include "tests/fakes/process_freeze.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sane/saneopts.h>
#include <thread>
#include <unistd.h>

namespace mscan::testing {

namespace {

using namespace std::chrono_literals;

constexpr int feederPagesByDefault = 3;       // MSCAN_FAKE_PAGES overrides
constexpr std::size_t maxBytesPerRead = 1024; // so that every page takes several reads
constexpr int faultyPage = 2;                 // the third page since the device was opened
constexpr auto slowRowPause = 50ms;           // hangCancel: one row per pause from mid-third page on
constexpr SANE_Int hugeSide = 200000;         // hugePage: pixels across and rows of the third page
constexpr double mmPerInch = 25.4;

// The values are the SANE option numbers and index descriptors(). The four edges must stay last
// and in this order, because area_ is indexed by option - tlX: brX is 6 and tlX is 4, so it lives
// in area_[2]. optionsEnd, 8, is also the count reported by option 0.
enum Option : SANE_Int { optionCount, source, mode, resolution, tlX, tlY, brX, brY, optionsEnd };

SANE_String_Const sources[] = {"Flatbed", "ADF", nullptr};
constexpr std::string_view defaultSource = "ADF";
SANE_String_Const modes[] = {SANE_VALUE_SCAN_MODE_GRAY, nullptr};
const SANE_Word resolutions[] = {4, 75, 100, 150, 300}; // the count first, as SANE's word lists have it
constexpr SANE_Word defaultResolution = 100;
const SANE_Range widthRange{0, SANE_FIX(210), 0};
const SANE_Range heightRange{0, SANE_FIX(297), 0};

// Size of a buffer that fits any string of the null-ended list with its terminator: "Flatbed" has
// 7 characters, so the sources need 8.
constexpr SANE_Int stringSize(const SANE_String_Const* list) {
    std::size_t longest = 0;
    for (; *list; ++list)
        longest = std::max(longest, std::string_view(*list).size());
    return static_cast<SANE_Int>(longest + 1);
}

// Built on the first call and kept for the life of the process, so the pointers handed out by
// descriptor() stay valid.
const std::array<SANE_Option_Descriptor, optionsEnd>& descriptors() {
    static const auto all = [] {
        constexpr SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
        std::array<SANE_Option_Descriptor, optionsEnd> d{};
        d[optionCount] = {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
                          SANE_TYPE_INT,         SANE_UNIT_NONE,         sizeof(SANE_Word),
                          SANE_CAP_SOFT_DETECT,  SANE_CONSTRAINT_NONE,   {nullptr}};
        d[source] = {SANE_NAME_SCAN_SOURCE,
                     SANE_TITLE_SCAN_SOURCE,
                     SANE_DESC_SCAN_SOURCE,
                     SANE_TYPE_STRING,
                     SANE_UNIT_NONE,
                     stringSize(sources),
                     settable,
                     SANE_CONSTRAINT_STRING_LIST,
                     {sources}};
        d[mode] = {SANE_NAME_SCAN_MODE,
                   SANE_TITLE_SCAN_MODE,
                   SANE_DESC_SCAN_MODE,
                   SANE_TYPE_STRING,
                   SANE_UNIT_NONE,
                   stringSize(modes),
                   settable,
                   SANE_CONSTRAINT_STRING_LIST,
                   {modes}};
        d[resolution] = {SANE_NAME_SCAN_RESOLUTION,
                         SANE_TITLE_SCAN_RESOLUTION,
                         SANE_DESC_SCAN_RESOLUTION,
                         SANE_TYPE_INT,
                         SANE_UNIT_DPI,
                         sizeof(SANE_Word),
                         settable,
                         SANE_CONSTRAINT_WORD_LIST,
                         {nullptr}};
        // Braces can only initialise the union's first member, the string list, so the word list
        // is assigned afterwards; geometry does the same for its range.
        d[resolution].constraint.word_list = resolutions;
        auto geometry = [&](SANE_String_Const name, SANE_String_Const title, SANE_String_Const desc,
                            const SANE_Range* range) {
            SANE_Option_Descriptor option{name,         title,
                                          desc,         SANE_TYPE_FIXED,
                                          SANE_UNIT_MM, sizeof(SANE_Word),
                                          settable,     SANE_CONSTRAINT_RANGE,
                                          {nullptr}};
            option.constraint.range = range;
            return option;
        };
        d[tlX] = geometry(SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &widthRange);
        d[tlY] = geometry(SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &heightRange);
        d[brX] = geometry(SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &widthRange);
        d[brY] = geometry(SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &heightRange);
        return d;
    }();
    return all;
}

bool inList(const SANE_String_Const* list, std::string_view value) {
    for (; *list; ++list) {
        if (value == *list) return true;
    }
    return false;
}

// What the caller waits on never comes; only a signal that ends the process ends this.
[[noreturn]] void hangForGood() {
    // pause returns after a handled signal, hence the loop.
    for (;;)
        pause();
}

// Accepts only a whole, non-negative number; "3x", "-1" or an empty text give the default. 0 is
// valid and makes every start from the feeder report no documents.
int feederSize() {
    const char* text = std::getenv("MSCAN_FAKE_PAGES");
    if (!text) return feederPagesByDefault;
    int pages = 0;
    auto [end, error] = std::from_chars(text, text + std::strlen(text), pages);
    return error == std::errc() && *end == '\0' && pages >= 0 ? pages : feederPagesByDefault;
}

// Pixels across `from`..`to` millimetres (SANE_Fixed) at `dpi`, whichever way round the edges are.
SANE_Int pixels(SANE_Word from, SANE_Word to, SANE_Word dpi) {
    double mm = SANE_UNFIX(std::abs(to - from));
    // The cast drops the fraction: 210 mm at 300 dpi is 2480.3, so 2480 pixels. An area narrower
    // than one pixel gives 0, which start refuses.
    return static_cast<SANE_Int>(mm / mmPerInch * dpi);
}

} // namespace

// device_ points into name_ and model_, and list_ points at device_. The strings must therefore be
// initialised before device_, and a copied or moved object would still point into the old one.
FakeScanner::FakeScanner(std::string_view backend, std::string model, ScanFault fault)
    : backend_(backend), name_(std::string(backend) + "-0"), model_(std::move(model)),
      fault_(fault), device_{name_.c_str(), "Fake", model_.c_str(), "virtual device"}, list_{&device_,
                                                                                             nullptr} {}

SANE_Status FakeScanner::open(SANE_String_Const name, SANE_Handle* handle) {
    if (!name || !handle) return SANE_STATUS_INVAL;
    // SANE opens the first device for an empty name.
    if (*name && name_ != name) return SANE_STATUS_INVAL;
    if (open_) return SANE_STATUS_DEVICE_BUSY;
    // The hang comes after the name and busy checks, so a refused open still returns at once.
    // open_ is not yet set when it strikes.
    if (fault_ == ScanFault::hangOpen) {
        markFault("open");
        hangForGood();
    }
    open_ = true;
    // Read at each open, so a changed environment variable takes effect with the next session.
    feederSize_ = feederSize();
    feederLeft_ = feederSize_;
    // The faulty page is counted from here; reopening brings two good pages again before the
    // fault.
    pagesStarted_ = 0;
    page_.reset();
    cancelRequested_ = false;
    slowRows_ = false;
    jammed_ = false;
    source_ = defaultSource;
    resolution_ = defaultResolution;
    area_[0] = area_[1] = 0;
    area_[2] = widthRange.max;
    area_[3] = heightRange.max;
    *handle = this;
    return SANE_STATUS_GOOD;
}

// If cancel never returns, as in the slow or jammed page, neither does this, and the device stays
// open.
void FakeScanner::close(SANE_Handle handle) {
    if (!isOurs(handle)) return;
    // Closing cancels first, as backends do; the page in progress, if any, is gone.
    cancel(handle);
    page_.reset();
    open_ = false;
}

const SANE_Option_Descriptor* FakeScanner::descriptor(SANE_Handle handle, SANE_Int option) const {
    if (!isOurs(handle) || option < 0 || option >= optionsEnd) return nullptr;
    return &descriptors()[static_cast<std::size_t>(option)];
}

SANE_Status FakeScanner::control(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                 SANE_Int* info) {
    // Cleared before any check, so a refused call leaves no stale flags and set can simply add its
    // own.
    if (info) *info = 0;
    if (!isOurs(handle) || option < 0 || option >= optionsEnd || !value) return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_SET_VALUE) return set(option, value, info);
    if (action != SANE_ACTION_GET_VALUE) return SANE_STATUS_INVAL; // nothing here is automatic
    auto* word = static_cast<SANE_Word*>(value);
    switch (option) {
    case optionCount:
        *word = optionsEnd;
        break;
    case source:
        // Copies the terminator too; the caller's buffer must have the size given in the
        // descriptor.
        std::memcpy(value, source_.c_str(), source_.size() + 1);
        break;
    case mode:
        std::memcpy(value, modes[0], std::strlen(modes[0]) + 1);
        break;
    case resolution:
        *word = resolution_;
        break;
    default:
        *word = area_[option - tlX];
        break;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status FakeScanner::set(SANE_Int option, void* value, SANE_Int* info) {
    const auto& descriptor = descriptors()[static_cast<std::size_t>(option)];
    // Turns away the option count, the one option without the select capability, which would
    // otherwise reach the default case below and index area_ with -4.
    if (!SANE_OPTION_IS_SETTABLE(descriptor.cap)) return SANE_STATUS_INVAL;
    if (scanning()) return SANE_STATUS_DEVICE_BUSY;
    // A string option's buffer need not hold a whole word, so it is not read as one.
    const SANE_Word word = descriptor.type == SANE_TYPE_STRING ? 0 : *static_cast<SANE_Word*>(value);
    switch (option) {
    case source:
    case mode: {
        // The caller's buffer holds a string of at most the option's size.
        std::string_view text(
            static_cast<const char*>(value),
            strnlen(static_cast<const char*>(value), static_cast<std::size_t>(descriptor.size)));
        if (!inList(descriptor.constraint.string_list, text)) return SANE_STATUS_INVAL;
        // The mode has a single legal value, so there is nothing to store for it. Neither string
        // changes the page's dimensions, which is why both return before the reload flag is set.
        if (option == source) source_ = text;
        return SANE_STATUS_GOOD;
    }
    case resolution:
        // The first element is the count, so the search covers elements 1 to 4; a resolution of 4
        // is refused.
        if (std::find(resolutions + 1, resolutions + 1 + resolutions[0], word) ==
            resolutions + 1 + resolutions[0])
            return SANE_STATUS_INVAL;
        resolution_ = word;
        break;
    default:
        // Each edge is checked only against its own range, not against the opposite edge. A client
        // may thus move the edges in any order, and pixels() measures the distance between them.
        if (word < descriptor.constraint.range->min || word > descriptor.constraint.range->max)
            return SANE_STATUS_INVAL;
        area_[option - tlX] = word;
        break;
    }
    if (info) *info |= SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

SANE_Parameters FakeScanner::computedParameters() const {
    SANE_Parameters p{};
    p.format = SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = 8;
    p.pixels_per_line = pixels(area_[0], area_[2], resolution_);
    p.bytes_per_line = p.pixels_per_line;
    p.lines = pixels(area_[1], area_[3], resolution_);
    return p;
}

// During a page these are the values fixed by start, including the unknown height or huge size of
// a faulty page; otherwise they are what the current options would give.
SANE_Status FakeScanner::parameters(SANE_Handle handle, SANE_Parameters* parameters) const {
    if (!isOurs(handle) || !parameters) return SANE_STATUS_INVAL;
    *parameters = scanning() ? page_->parameters : computedParameters();
    return SANE_STATUS_GOOD;
}

// False as soon as a cancel is requested, before a read has noticed it, and also once a page has
// reached its end. Options can then be set and the next page started without closing. After a jam
// it stays true, since the page's state is left as it was.
bool FakeScanner::scanning() const {
    return page_ && page_->state == PageState::scanning && !cancelRequested_;
}

// The order of the checks matters: an empty area is refused before the feeder loses a sheet, and
// the old cancel request is dropped only once a new page is certain.
SANE_Status FakeScanner::start(SANE_Handle handle) {
    if (!isOurs(handle)) return SANE_STATUS_INVAL;
    if (scanning()) return SANE_STATUS_DEVICE_BUSY;
    if (fault_ == ScanFault::hangStart && pagesStarted_ == 0) {
        markFault("start");
        hangForGood();
    }
    SANE_Parameters parameters = computedParameters();
    if (parameters.pixels_per_line <= 0 || parameters.lines <= 0) return SANE_STATUS_INVAL;
    if (source_ == "ADF") {
        // With 3 sheets, starts 1 to 3 give pages, the 4th reports no documents and the 5th gives
        // a page again. Dropping the old page makes a read after the report invalid instead of
        // repeating its end.
        if (feederLeft_ == 0) {
            // As with SANE's test backend, the next start after the empty feeder has been reported finds
            // it full again, so that one session can run one feeder scan after another.
            feederLeft_ = feederSize_;
            page_.reset();
            return SANE_STATUS_NO_DOCS;
        }
        --feederLeft_;
    }
    cancelRequested_ = false;
    if (pagesStarted_ == faultyPage && fault_ == ScanFault::endlessPage) parameters.lines = -1;
    if (pagesStarted_ == faultyPage && fault_ == ScanFault::hugePage) {
        parameters.depth = 16;
        parameters.pixels_per_line = hugeSide;
        parameters.bytes_per_line = 2 * hugeSide;
        parameters.lines = hugeSide;
    }
    // The number is taken before the increment, so pages count from 0 and match the comparisons
    // with faultyPage above.
    page_ = Page{pagesStarted_++, parameters, 0, PageState::scanning};
    return SANE_STATUS_GOOD;
}

// Halves the rows, not the bytes, so that the fault falls on a row boundary. By default 1169 rows
// of 826 bytes give 584 rows, or 482384 bytes. A height of -1 gives 0, which is harmless because
// the endless fault has no case in read's switch.
std::size_t FakeScanner::faultOffset(const Page& page) const {
    return static_cast<std::size_t>(page.parameters.lines / 2) *
           static_cast<std::size_t>(page.parameters.bytes_per_line);
}

SANE_Status FakeScanner::read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length) *length = 0;
    if (!isOurs(handle) || !data || !length || maxLength <= 0 || !page_) return SANE_STATUS_INVAL;
    Page& page = *page_;
    if (page.state == PageState::cancelled) return SANE_STATUS_CANCELLED;
    if (page.state == PageState::ended) return SANE_STATUS_EOF;
    // Checked once per read, so a cancel from another thread does not interrupt a read already
    // under way. The state then keeps answering cancelled until the next start.
    if (cancelRequested_) {
        page.state = PageState::cancelled;
        return SANE_STATUS_CANCELLED;
    }
    const auto rowBytes = static_cast<std::size_t>(page.parameters.bytes_per_line);
    // A page of unknown height that never ends hands out as much as it is asked for, at once.
    const bool endless = page.parameters.lines < 0;
    // Widened before multiplying, as the huge page's 80 GB overflows a SANE_Int.
    const std::size_t total = endless ? SIZE_MAX : rowBytes * static_cast<std::size_t>(page.parameters.lines);
    // The end is reported by a read of its own, after the one that delivered the last bytes.
    // Clearing slowRows_ lets a cancel return again from here on.
    if (page.delivered == total) {
        page.state = PageState::ended;
        slowRows_ = false;
        return SANE_STATUS_EOF;
    }
    std::size_t chunk = std::min(
        {static_cast<std::size_t>(maxLength), endless ? total : maxBytesPerRead, total - page.delivered});
    if (page.number == faultyPage && fault_ != ScanFault::none) {
        const std::size_t half = faultOffset(page);
        if (page.delivered < half) {
            // By default 471 reads of 1024 bytes leave 80 before the middle; the next read is cut
            // to those 80, and the one after it finds delivered exactly equal to half.
            chunk = std::min(chunk, half - page.delivered); // so that the fault meets the middle row
        } else if (page.delivered == half) {
            switch (fault_) {
            case ScanFault::hangRead:
                markFault("read");
                hangForGood();
            case ScanFault::crashRead:
                markFault("read");
                std::abort();
            case ScanFault::freeze:
                freezeProcess([this] { markFault("freeze"); });
            case ScanFault::hangCancel:
                // Set before the mark is written, so a test that sees the mark and then cancels is
                // sure to meet the hang. The same order holds for jammed_ below.
                slowRows_ = true;
                markFault("slow");
                break;
            case ScanFault::jamHang:
                jammed_ = true;
                markFault("jam");
                // Nothing is delivered and the page's state is kept, so every further read jams,
                // and marks, again.
                return SANE_STATUS_JAMMED;
            default:
                break;
            }
        }
    }
    if (slowRows_) {
        // Stops at the end of the row, and the pause comes only at a row's start, so a row fetched
        // in several small reads still costs one pause. The 585 rows left of a default page take
        // about 29 seconds.
        chunk = std::min(chunk, rowBytes - page.delivered % rowBytes);
        if (page.delivered % rowBytes == 0) std::this_thread::sleep_for(slowRowPause);
    }
    // Fills one row's share at a time, as the value changes with the row: a first read of 1024
    // bytes gets 826 of row 0 and 198 of row 1.
    for (std::size_t done = 0; done < chunk;) {
        std::size_t row = (page.delivered + done) / rowBytes;
        std::size_t run = std::min(chunk - done, (row + 1) * rowBytes - (page.delivered + done));
        std::memset(data + done, fakePagePixel(page.number, static_cast<int>(row)), run);
        done += run;
    }
    page.delivered += chunk;
    *length = static_cast<SANE_Int>(chunk);
    return SANE_STATUS_GOOD;
}

void FakeScanner::cancel(SANE_Handle handle) {
    if (!isOurs(handle)) return;
    if (slowRows_ || jammed_) {
        // The device is deep in its slow (or jammed) page and does not let go; whoever cancels
        // waits for good, while a read on another thread carries on.
        markFault("cancel");
        hangForGood();
    }
    // Without a page in progress this has no effect, because the next successful start clears it.
    cancelRequested_ = true;
}

SANE_Status FakeScanner::setIoMode(SANE_Handle handle, SANE_Bool nonBlocking) const {
    // The mode can be set only while a page is being read; asking for blocking mode then succeeds,
    // as it is what read does anyway.
    if (!isOurs(handle) || !scanning()) return SANE_STATUS_INVAL;
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status FakeScanner::selectFd(SANE_Handle handle, SANE_Int* fd) const {
    if (!isOurs(handle) || !fd || !scanning()) return SANE_STATUS_INVAL;
    return SANE_STATUS_UNSUPPORTED;
}

// Builds the line in a stack buffer and writes it with plain system calls. The freeze fault marks
// itself through here, when an allocation could block for good.
void FakeScanner::markFault(std::string_view point) const {
    const char* file = std::getenv("MSCAN_FAKE_FAULT_MARK");
    if (!file) return;
    char line[128];
    std::size_t size = 0;
    for (std::string_view part :
         {std::string_view(backend_), std::string_view(" "), point, std::string_view("\n")}) {
        // Limited to the room left, so an overlong line loses its end instead of overrunning the
        // buffer.
        std::size_t n = std::min(part.size(), sizeof line - size);
        std::memcpy(line + size, part.data(), n);
        size += n;
    }
    // Append mode with a single write keeps earlier marks and adds the line in one piece.
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, line, size);
    (void)written; // a test that misses the mark times out on it
    ::close(fd);
}

} // namespace mscan::testing
