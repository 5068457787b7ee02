// A SANE backend ("modes") with one device, "modes-0", whose `mode` list is what the variable
// MSCAN_MODES holds when the device is opened ("Halftone|Lineart|Gray|Color"; the first is the
// current one). Like real backends it refuses a mode it does not list, turns `depth` (1, 8 or 16)
// off in its binary modes and tells the frame format and depth each mode scans at. It scans
// nothing.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The values are SANE's option numbers and also index descriptors, so the order here is the order
// a frontend sees. Option 0 must be the option count in SANE, and it reports optionTotal, which is
// 3 and includes option 0 itself.
enum Option { countOption, modeOption, depthOption, optionTotal };

SANE_Device device{"modes-0", "Modes", "Fake", "flatbed scanner"};
const SANE_Device* deviceList[] = {&device, nullptr};
// A SANE word list begins with its own length, so the leading 3 is no depth: 1, 8 and 16 are.
const SANE_Word depths[] = {3, 1, 8, 16};

// modes owns the text, while modeList holds bare pointers into it and a closing null. Changing
// modes leaves those pointers dangling until modeList is rebuilt, so sane_modes_open refills both
// together.
std::vector<std::string> modes;
std::vector<SANE_String_Const> modeList;
SANE_Option_Descriptor descriptors[optionTotal];
std::string mode;
SANE_Word depth = 8;
// Only its address is used, as a handle that is not null. The state is global, so opening again
// resets the mode and depth for every handle.
int handle = 0;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char may hold for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only text is lowered, so the words passed in must already be lower case or they never match.
bool contains(std::string_view text, std::initializer_list<std::string_view> words) {
    std::string t = lower(text);
    for (auto word : words) {
        if (t.find(word) != std::string::npos) return true;
    }
    return false;
}

// A mode can be both binary and colour: "Color Lineart" matches here and in colour(), and then
// scans as RGB at one bit a sample.
bool binary(const std::string& m) {
    return contains(m, {"lineart", "line art", "halftone", "dither", "binary", "black"});
}
bool colour(const std::string& m) {
    return contains(m, {"color", "colour", "rgb"});
}

// Rebuilds the descriptors from modes, modeList and mode, so it must run after a change to any of
// them. The string size is the longest mode plus its null: "Gray|Color" gives 6, and it never
// falls below 1.
void describe() {
    SANE_Int size = 1;
    for (const auto& m : modes)
        size = std::max(size, static_cast<SANE_Int>(m.size() + 1));
    descriptors[countOption] = {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
                                SANE_TYPE_INT,         SANE_UNIT_NONE,         sizeof(SANE_Word),
                                SANE_CAP_SOFT_DETECT,  SANE_CONSTRAINT_NONE,   {nullptr}};
    descriptors[modeOption] = {SANE_NAME_SCAN_MODE,
                               SANE_TITLE_SCAN_MODE,
                               SANE_DESC_SCAN_MODE,
                               SANE_TYPE_STRING,
                               SANE_UNIT_NONE,
                               size,
                               SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT,
                               SANE_CONSTRAINT_STRING_LIST,
                               {nullptr}};
    descriptors[modeOption].constraint.string_list = modeList.data();
    // An inactive depth is refused by sane_modes_control_option for reading as well as setting.
    descriptors[depthOption] = {SANE_NAME_BIT_DEPTH,
                                SANE_TITLE_BIT_DEPTH,
                                SANE_DESC_BIT_DEPTH,
                                SANE_TYPE_INT,
                                SANE_UNIT_BIT,
                                sizeof(SANE_Word),
                                SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT |
                                    (binary(mode) ? SANE_CAP_INACTIVE : 0),
                                SANE_CONSTRAINT_WORD_LIST,
                                {nullptr}};
    // Braces initialise only the first member of the constraint union, string_list, so the word
    // list has to be assigned afterwards.
    descriptors[depthOption].constraint.word_list = depths;
}

} // namespace

extern "C" {

SANE_Status sane_modes_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, 0);
    return SANE_STATUS_GOOD;
}

void sane_modes_exit() {}

SANE_Status sane_modes_get_devices(const SANE_Device*** list, SANE_Bool) {
    *list = deviceList;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_modes_open(SANE_String_Const name, SANE_Handle* h) {
    if (std::string_view(name) != device.name) return SANE_STATUS_INVAL;
    modes.clear();
    std::string all = std::getenv("MSCAN_MODES") ? std::getenv("MSCAN_MODES") : "Gray|Color";
    // With "Gray|Color" (10 characters), start 0 finds the bar at 4 and yields "Gray"; start 5
    // finds none, so end becomes 10 and yields "Color"; start 11 ends the loop. The <= lets an
    // empty variable yield one empty mode, which keeps modes.front() valid.
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = std::min(all.find('|', start), all.size());
        modes.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // Runs only once modes is complete, because a growing vector may move its strings and
    // invalidate their c_str() pointers.
    modeList.clear();
    for (const auto& m : modes)
        modeList.push_back(m.c_str());
    modeList.push_back(nullptr);
    mode = modes.front();
    depth = 8;
    describe();
    *h = &handle;
    return SANE_STATUS_GOOD;
}

void sane_modes_close(SANE_Handle) {}

void sane_modes_cancel(SANE_Handle) {}

// The pointer leads into the shared array, so a descriptor fetched earlier shows the new state
// after describe() runs again.
const SANE_Option_Descriptor* sane_modes_get_option_descriptor(SANE_Handle, SANE_Int option) {
    return option >= 0 && option < optionTotal ? &descriptors[option] : nullptr;
}

SANE_Status sane_modes_control_option(SANE_Handle, SANE_Int option, SANE_Action action, void* value,
                                      SANE_Int* info) {
    if (option < 0 || option >= optionTotal || !value) return SANE_STATUS_INVAL;
    if (!SANE_OPTION_IS_ACTIVE(descriptors[option].cap)) return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        if (option == countOption) *static_cast<SANE_Word*>(value) = optionTotal;
        // The caller's buffer must have the size the descriptor gives, which has room for the
        // longest mode and its null.
        if (option == modeOption) std::strcpy(static_cast<char*>(value), mode.c_str());
        if (option == depthOption) *static_cast<SANE_Word*>(value) = depth;
        return SANE_STATUS_GOOD;
    }
    // Setting a value automatically is refused too, and the count can only be read.
    if (action != SANE_ACTION_SET_VALUE || option == countOption) return SANE_STATUS_INVAL;
    if (option == modeOption) {
        std::string wanted(static_cast<const char*>(value));
        bool listed = false;
        for (const auto& m : modes)
            listed = listed || m == wanted;
        // The comparison is exact, case included: "gray" is refused when the list has "Gray".
        if (!listed) return SANE_STATUS_INVAL;
        mode = wanted;
        describe();
        // A new mode may switch the depth option on or off and change the frame format, so the
        // frontend is told to reload both options and parameters.
        if (info) *info = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
        return SANE_STATUS_GOOD;
    }
    // Only depthOption can get this far.
    SANE_Word wanted = *static_cast<SANE_Word*>(value);
    if (wanted != 1 && wanted != 8 && wanted != 16) return SANE_STATUS_INVAL;
    depth = wanted;
    if (info) *info = SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_modes_get_parameters(SANE_Handle, SANE_Parameters* params) {
    if (!params) return SANE_STATUS_INVAL;
    params->format = colour(mode) ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    params->last_frame = SANE_TRUE;
    // The chosen depth is kept while a binary mode is on, and applies again once another mode is
    // set.
    params->depth = binary(mode) ? 1 : depth;
    params->pixels_per_line = 8;
    params->lines = 8;
    int samples = colour(mode) ? 3 : 1;
    // Rounds up to whole bytes. Color at 16 bits takes 8 * 3 * 16 = 384 bits, or 48 bytes; Color
    // Lineart takes 24 bits, or 3 bytes.
    params->bytes_per_line = (params->pixels_per_line * samples * params->depth + 7) / 8;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_modes_start(SANE_Handle) {
    return SANE_STATUS_UNSUPPORTED;
}

} // extern "C"
