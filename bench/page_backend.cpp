// A SANE backend for the benchmarks, "benchpage": one device, "benchpage:page", whose feeder serves
// a real page from memory, as fast as it is read, so that a feeder run measures the agent's road
// (and scanimage's) and not a scanner or a test pattern that costs an encoder nothing.
//
// MSCAN_BENCH_PAGE names the page: a binary PPM (P6, colour) or PGM (P5, grey) of 8 bits, mapped
// into memory when the device is opened. MSCAN_BENCH_PAGES is how many pages the feeder holds
// (default 10); after them sane_start answers SANE_STATUS_NO_DOCS once and the feeder is full again,
// for the next run.
//
// Options, as a feeder scanner has them, so that the agent and scanimage set them alike: "source"
// ("Automatic Document Feeder" only), "mode" ("Color" for a PPM, "Gray" for a PGM), "depth" (8),
// "resolution" (300 dpi), and the area "tl-x", "tl-y", "br-x", "br-y" (mm, 0..210 and 0..297). The
// area and resolution are accepted but change nothing: every page is the file, pixel for pixel.
// sane_read hands out as much as it is asked for. Blocking I/O only.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int defaultPages = 10;

// The page file mapped whole (MAP_POPULATE: its page-cache pages are mapped at open, so a read costs a
// copy and no page faults) and where its pixels start in it.
class Page {
public:
    Page() = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page() { unmap(); }

    // Maps the page of `name`; false, with nothing mapped, when it is no binary PPM or PGM of 8 bits.
    bool load(const char* name) {
        unmap();
        int fd = name ? ::open(name, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                               MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (map != MAP_FAILED) {
                map_ = static_cast<const SANE_Byte*>(map);
                mapBytes_ = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
        if (!map_ || !parseHeader()) {
            unmap();
            return false;
        }
        return true;
    }

    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    const SANE_Byte* pixels() const { return map_ + headerBytes_; }
    std::size_t bytes() const { return static_cast<std::size_t>(width_) * height_ * channels_; }

private:
    static bool isSpace(SANE_Byte c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // The next number of the header from `at`, past white space and comments; -1 when there is none.
    long number(std::size_t& at) const {
        for (;;) {
            while (at < mapBytes_ && isSpace(map_[at]))
                ++at;
            if (at >= mapBytes_ || map_[at] != '#') break;
            while (at < mapBytes_ && map_[at] != '\n')
                ++at;
        }
        if (at >= mapBytes_ || map_[at] < '0' || map_[at] > '9') return -1;
        long n = 0;
        while (at < mapBytes_ && map_[at] >= '0' && map_[at] <= '9' && n < 1000000)
            n = n * 10 + (map_[at++] - '0');
        return n;
    }

    bool parseHeader() {
        if (mapBytes_ < 2 || map_[0] != 'P' || (map_[1] != '5' && map_[1] != '6')) return false;
        std::size_t at = 2;
        long width = number(at), height = number(at), maxval = number(at);
        if (width <= 0 || height <= 0 || maxval != 255) return false;
        width_ = static_cast<int>(width);
        height_ = static_cast<int>(height);
        channels_ = map_[1] == '6' ? 3 : 1;
        headerBytes_ = at + 1; // one white space character ends the header
        return headerBytes_ + bytes() <= mapBytes_;
    }

    void unmap() {
        if (map_) ::munmap(const_cast<SANE_Byte*>(map_), mapBytes_);
        map_ = nullptr;
        mapBytes_ = 0;
        width_ = height_ = channels_ = 0;
    }

    const SANE_Byte* map_ = nullptr;
    std::size_t mapBytes_ = 0;
    std::size_t headerBytes_ = 0;
    int width_ = 0;
    int height_ = 0;
    int channels_ = 0;
};

int feederPages() {
    const char* pages = std::getenv("MSCAN_BENCH_PAGES");
    int n = pages ? std::atoi(pages) : defaultPages;
    return n > 0 ? n : defaultPages;
}

enum Option { optionCount, source, mode, depth, resolution, tlX, tlY, brX, brY, options };

SANE_String_Const sourceList[] = {"Automatic Document Feeder", nullptr};
SANE_String_Const colorModes[] = {SANE_VALUE_SCAN_MODE_COLOR, nullptr};
SANE_String_Const grayModes[] = {SANE_VALUE_SCAN_MODE_GRAY, nullptr};
const SANE_Word depthList[] = {1, 8};
const SANE_Word resolutionList[] = {1, 300};
const SANE_Range widthRange = {0, SANE_FIX(210), 0};
const SANE_Range heightRange = {0, SANE_FIX(297), 0};
constexpr SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

// A descriptor of one option (a word, or a text of up to 32 bytes); the option count alone is not
// settable. Its constraint is set by the caller.
SANE_Option_Descriptor option(SANE_String_Const name, SANE_String_Const title, SANE_String_Const description,
                              SANE_Value_Type type, SANE_Unit unit, SANE_Constraint_Type constraint) {
    SANE_Int size = type == SANE_TYPE_STRING ? 32 : static_cast<SANE_Int>(sizeof(SANE_Word));
    SANE_Int cap = std::strcmp(name, SANE_NAME_NUM_OPTIONS) == 0 ? SANE_CAP_SOFT_DETECT : settable;
    return {name, title, description, type, unit, size, cap, constraint, {nullptr}};
}

// One edge of the scan area, in mm.
SANE_Option_Descriptor areaOption(SANE_String_Const name, SANE_String_Const title,
                                  SANE_String_Const description) {
    return option(name, title, description, SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE);
}

struct Device {
    SANE_Device sane{"page", "MERIVANTIS", "Bench Page", "virtual device"};
    SANE_Option_Descriptor descriptors[options] = {
        option(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
               SANE_UNIT_NONE, SANE_CONSTRAINT_NONE),
        option(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE, SANE_TYPE_STRING,
               SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST),
        option(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
               SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST),
        option(SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH, SANE_DESC_BIT_DEPTH, SANE_TYPE_INT, SANE_UNIT_BIT,
               SANE_CONSTRAINT_WORD_LIST),
        option(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION, SANE_DESC_SCAN_RESOLUTION,
               SANE_TYPE_INT, SANE_UNIT_DPI, SANE_CONSTRAINT_WORD_LIST),
        areaOption(SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X),
        areaOption(SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y),
        areaOption(SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X),
        areaOption(SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y),
    };
    SANE_Word area[4] = {0, 0, SANE_FIX(210), SANE_FIX(297)};
    Page page;
    bool open = false;
    bool reading = false;
    std::size_t offset = 0;
    int served = 0;

    Device() {
        descriptors[source].constraint.string_list = sourceList;
        descriptors[mode].constraint.string_list = colorModes;
        descriptors[depth].constraint.word_list = depthList;
        descriptors[resolution].constraint.word_list = resolutionList;
        descriptors[tlX].constraint.range = descriptors[brX].constraint.range = &widthRange;
        descriptors[tlY].constraint.range = descriptors[brY].constraint.range = &heightRange;
    }
    const char* modeName() const { return page.channels() == 1 ? grayModes[0] : colorModes[0]; }
};

Device& device() {
    static Device d;
    return d;
}

const SANE_Device* deviceList[] = {&device().sane, nullptr};

bool isOurs(SANE_Handle h) {
    return h == &device() && device().open;
}

bool inList(SANE_String_Const const* list, const char* value) {
    for (; *list; ++list) {
        if (std::strcmp(*list, value) == 0) return true;
    }
    return false;
}

} // namespace

extern "C" {

SANE_Status sane_benchpage_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, 0);
    return SANE_STATUS_GOOD;
}

void sane_benchpage_exit() {
    device().open = false;
    device().page.load(nullptr);
}

SANE_Status sane_benchpage_get_devices(const SANE_Device*** list, SANE_Bool) {
    *list = deviceList;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_benchpage_open(SANE_String_Const name, SANE_Handle* h) {
    Device& d = device();
    if (name[0] != '\0' && std::strcmp(name, d.sane.name) != 0) return SANE_STATUS_INVAL;
    if (d.open) return SANE_STATUS_DEVICE_BUSY;
    if (!d.page.load(std::getenv("MSCAN_BENCH_PAGE"))) return SANE_STATUS_IO_ERROR;
    d.descriptors[mode].constraint.string_list = d.page.channels() == 1 ? grayModes : colorModes;
    d.open = true;
    d.reading = false;
    d.served = 0;
    *h = &d;
    return SANE_STATUS_GOOD;
}

void sane_benchpage_close(SANE_Handle h) {
    if (!isOurs(h)) return;
    device().open = false;
    device().page.load(nullptr);
}

const SANE_Option_Descriptor* sane_benchpage_get_option_descriptor(SANE_Handle h, SANE_Int option) {
    if (!isOurs(h) || option < 0 || option >= options) return nullptr;
    return &device().descriptors[option];
}

SANE_Status sane_benchpage_control_option(SANE_Handle h, SANE_Int option, SANE_Action action, void* value,
                                          SANE_Int* info) {
    if (!isOurs(h) || option < 0 || option >= options || !value) return SANE_STATUS_INVAL;
    Device& d = device();
    if (info) *info = 0;
    if (action == SANE_ACTION_GET_VALUE) {
        auto* word = static_cast<SANE_Word*>(value);
        switch (option) {
        case optionCount:
            *word = options;
            break;
        case source:
            std::strcpy(static_cast<char*>(value), sourceList[0]);
            break;
        case mode:
            std::strcpy(static_cast<char*>(value), d.modeName());
            break;
        case depth:
            *word = 8;
            break;
        case resolution:
            *word = 300;
            break;
        default:
            *word = d.area[option - tlX];
            break;
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE || option == optionCount) return SANE_STATUS_INVAL;
    if (d.reading) return SANE_STATUS_DEVICE_BUSY;
    SANE_Word word = *static_cast<SANE_Word*>(value);
    switch (option) {
    case source:
        return inList(sourceList, static_cast<char*>(value)) ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
    case mode:
        return std::strcmp(static_cast<char*>(value), d.modeName()) == 0 ? SANE_STATUS_GOOD
                                                                         : SANE_STATUS_INVAL;
    case depth:
        return word == 8 ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
    case resolution:
        if (word != 300) return SANE_STATUS_INVAL;
        break;
    default: {
        const SANE_Range* range = d.descriptors[option].constraint.range;
        if (word < range->min || word > range->max) return SANE_STATUS_INVAL;
        d.area[option - tlX] = word;
    }
    }
    if (info) *info = SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_benchpage_get_parameters(SANE_Handle h, SANE_Parameters* parameters) {
    if (!isOurs(h) || !parameters) return SANE_STATUS_INVAL;
    const Page& page = device().page;
    parameters->format = page.channels() == 1 ? SANE_FRAME_GRAY : SANE_FRAME_RGB;
    parameters->last_frame = SANE_TRUE;
    parameters->bytes_per_line = page.width() * page.channels();
    parameters->pixels_per_line = page.width();
    parameters->lines = page.height();
    parameters->depth = 8;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_benchpage_start(SANE_Handle h) {
    if (!isOurs(h)) return SANE_STATUS_INVAL;
    Device& d = device();
    if (d.reading) return SANE_STATUS_DEVICE_BUSY;
    if (d.served == feederPages()) {
        d.served = 0; // the feeder is full again for the next run
        return SANE_STATUS_NO_DOCS;
    }
    ++d.served;
    d.reading = true;
    d.offset = 0;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_benchpage_read(SANE_Handle h, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length) *length = 0;
    if (!isOurs(h) || !data || !length || maxLength < 0) return SANE_STATUS_INVAL;
    Device& d = device();
    if (!d.reading) return SANE_STATUS_CANCELLED;
    if (d.offset == d.page.bytes()) {
        d.reading = false;
        return SANE_STATUS_EOF;
    }
    std::size_t n = std::min(d.page.bytes() - d.offset, static_cast<std::size_t>(maxLength));
    std::memcpy(data, d.page.pixels() + d.offset, n);
    d.offset += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

void sane_benchpage_cancel(SANE_Handle h) {
    if (isOurs(h)) device().reading = false;
}

SANE_Status sane_benchpage_set_io_mode(SANE_Handle h, SANE_Bool nonBlocking) {
    if (!isOurs(h)) return SANE_STATUS_INVAL;
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_benchpage_get_select_fd(SANE_Handle, SANE_Int*) {
    return SANE_STATUS_UNSUPPORTED;
}

} // extern "C"
