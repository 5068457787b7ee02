// Every kind of message between the agent and a session helper goes through the one encoder and
// the one decoder: what one side writes, the other reads back as it was, and a frame cut short, one
// with a byte too many, or one with values no sender could mean is refused.
#include "scanner/sane_common/session_protocol.h"

#include <functional>
#include <gtest/gtest.h>

namespace mscan::SessionProtocol {
namespace {

// Passes the bytes through a FrameBuffer, as a receiver would, and expects one well-formed frame
// at once. EXPECT is used because ASSERT needs a void function; on failure the caller goes on with
// an empty Frame instead of dereferencing nothing.
Frame framed(const std::string& bytes) {
    FrameBuffer buffer;
    buffer.append(bytes.data(), bytes.size());
    bool malformed = false;
    auto frame = buffer.next(malformed);
    EXPECT_TRUE(frame && !malformed);
    return frame ? std::move(*frame) : Frame{};
}

// Options of every constraint a backend gives, and one without any texts.
const SANE_String_Const modes[] = {"Lineart", "Gray", "Color", nullptr};
// SANE word lists begin with their own length: the 3 counts 75, 150 and 300 and is no resolution
// itself.
const SANE_Word resolutions[] = {3, 75, 150, 300};
const SANE_Range brightness{-100, 100, 1};

// The entries hold only pointers into `d`, so the array is static and outlives the call. Each call
// refills the same array, so entries from two calls share their descriptors.
OptionEntries sampleOptions() {
    static SANE_Option_Descriptor d[4] = {};
    d[0] = {"mode",
            "Scan mode",
            "Colours",
            SANE_TYPE_STRING,
            SANE_UNIT_NONE,
            8,
            SANE_CAP_SOFT_SELECT,
            SANE_CONSTRAINT_STRING_LIST,
            {}};
    d[0].constraint.string_list = modes;
    d[1] = {"resolution",
            "Resolution",
            "",
            SANE_TYPE_INT,
            SANE_UNIT_DPI,
            4,
            SANE_CAP_SOFT_DETECT,
            SANE_CONSTRAINT_WORD_LIST,
            {}};
    // The constraint is a union whose braces can set only its first member, so the member that
    // fits the constraint type is assigned afterwards.
    d[1].constraint.word_list = resolutions;
    d[2] = {"brightness",          nullptr, nullptr, SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4, 0,
            SANE_CONSTRAINT_RANGE, {}};
    d[2].constraint.range = &brightness;
    d[3] = {nullptr, nullptr, nullptr, SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0, SANE_CONSTRAINT_NONE, {}};
    // One entry more than there are descriptors: the loop fills 0 to 3, and the last keeps its
    // null descriptor.
    OptionEntries entries(5);
    for (int i = 0; i < 4; ++i)
        entries[static_cast<std::size_t>(i)].descriptor = &d[i];
    entries[1].status = SANE_STATUS_GOOD;
    // The length is explicit because the zero bytes would end a C string early. Read with the low
    // byte first, it is 0x2c + 0x01 * 256 = 44 + 256 = 300, one of the listed resolutions.
    entries[1].value = std::string("\x2c\x01\0\0", 4);
    entries[2].status = SANE_STATUS_UNSUPPORTED; // entries[4]: the backend gave no descriptor
    return entries;
}

// The numeric fields all differ from one another, so a value read into the wrong field shows up
// when the decoded band is checked field by field.
BandData sampleBand() {
    BandData band;
    band.fullImageWidth = 2480;
    band.fullImageHeight = 3508;
    band.bytesPerRow = 7440;
    band.bitsPerComponent = 16;
    band.bitsPerPixel = 48;
    band.numComponents = 3;
    band.pixelDataType = PixelDataType::rgb;
    band.isBigEndian = true;
    band.colorSyncProfilePath = "/usr/share/color/icc/scanner.icc";
    band.dataStartRow = 1200;
    band.dataNumRows = 35;
    band.preview = true;
    return band;
}

struct Case {
    const char* name;
    std::function<Message()> make;
};

// One case or more for each alternative of Message; the round trip test fails when an alternative
// has none.
const std::vector<Case>& everyKind() {
    static const std::vector<Case> cases = {
        {"hello",
         [] {
             return Hello{16, 4 << 20};
         }},
        {"open", [] { return Open{"test:0"}; }},
        {"options", [] { return Options{}; }},
        {"set",
         [] {
             // The value starts with a zero byte: without the length 4 the string would be empty
             // and the case would test nothing about binary values.
             return Set{7, true, std::string("\0\1\2\3", 4)};
         }},
        {"set a button",
         [] {
             return Set{3, false, ""};
         }},
        {"setAuto", [] { return SetAuto{-1}; }},
        {"parameters", [] { return Parameters{}; }},
        {"scan",
         [] {
             return Scan{true, false, 256 * 1024};
         }},
        {"cancel", [] { return Cancel{}; }},
        {"release", [] { return Release{15}; }},
        {"close", [] { return Close{}; }},
        {"opened",
         [] {
             // Text outside ASCII: 10 characters but 19 bytes in UTF-8, so a length counted in
             // characters would cut it.
             return Opened{SANE_STATUS_ACCESS_DENIED, "Няма права"};
         }},
        {"optionList", [] { return OptionList{sampleOptions()}; }},
        {"setDone",
         [] {
             return SetDone{SANE_STATUS_GOOD, SANE_INFO_INEXACT, "Gray", sampleOptions()};
         }},
        {"parametersDone",
         [] {
             // SANE gives -1 lines when the height is not known beforehand, so the decoder has to
             // let this negative value through.
             return ParametersDone{SANE_STATUS_GOOD, {SANE_FRAME_RGB, SANE_TRUE, 7440, 2480, -1, 8}};
         }},
        {"starting", [] { return Starting{}; }},
        {"band",
         [] {
             return Band{sampleBand(), 9};
         }},
        {"scanEnding",
         [] {
             return ScanEnding{DeviceError{DeviceError::Code::jammed, "Заседнала хартия"}};
         }},
        {"scanDone", [] { return ScanDone{std::nullopt}; }},
        {"closed", [] { return Closed{}; }},
    };
    return cases;
}

TEST(SessionProtocol, EveryKindReadsBackAsWrittenAndNothingLessOrMore) {
    // One flag for each alternative of the variant, set by index as the cases run and counted at
    // the end.
    std::vector<bool> seen(std::variant_size_v<Message>);
    for (const auto& c : everyKind()) {
        SCOPED_TRACE(c.name);
        Message message = c.make();
        seen[message.index()] = true;
        std::string bytes = encodeAny(message);
        Frame frame = framed(bytes);
        auto decoded = decodeAny(frame);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->index(), message.index());
        // Encoded bytes are compared rather than the messages: decoded options lie at other
        // addresses, and only their contents have to match.
        EXPECT_EQ(encodeAny(*decoded), bytes);
        // Tries every shorter payload, from empty to one byte short. An empty payload has nothing
        // to cut and skips the loop.
        for (std::size_t cut = 0; cut < frame.payload.size(); ++cut)
            EXPECT_FALSE(decodeAny(Frame{frame.kind, frame.payload.substr(0, cut)})) << "cut at " << cut;
        // Adding the char appends one real zero byte; the literal "\0" would append nothing.
        EXPECT_FALSE(decodeAny(Frame{frame.kind, frame.payload + '\0'}));
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a kind of message has no case";
}

// Comparing bytes cannot reveal a field that encoder and decoder both leave out, so here the
// values themselves are checked.
TEST(SessionProtocol, TheAgentReadsTheBandAndTheOptionsTheHelperWrote) {
    // The frame is a temporary, gone after this statement, so the decoded band must not refer to
    // its bytes.
    auto band = decode<Band>(framed(encode(Band{sampleBand(), 9})));
    ASSERT_TRUE(band);
    const BandData& b = band->band;
    EXPECT_EQ(band->slot, 9u);
    EXPECT_EQ(std::tie(b.fullImageWidth, b.fullImageHeight, b.bytesPerRow, b.dataStartRow, b.dataNumRows),
              std::make_tuple(2480, 3508, 7440, 1200, 35));
    EXPECT_EQ(std::tie(b.bitsPerComponent, b.bitsPerPixel, b.numComponents), std::make_tuple(16, 48, 3));
    EXPECT_EQ(b.pixelDataType, PixelDataType::rgb);
    EXPECT_TRUE(b.isBigEndian && b.preview);
    EXPECT_EQ(b.colorSyncProfilePath, "/usr/share/color/icc/scanner.icc");

    auto list = decode<OptionList>(framed(encode(OptionList{sampleOptions()})));
    ASSERT_TRUE(list);
    // ASSERT, since the entries up to index 4 are read below.
    ASSERT_EQ(list->options.size(), 5u);
    const SANE_Option_Descriptor& mode = *list->options[0].descriptor;
    EXPECT_STREQ(mode.name, "mode");
    EXPECT_STREQ(mode.constraint.string_list[2], "Color");
    // The terminating null has to be there again after decoding, as readers of a SANE string list
    // stop at it.
    EXPECT_EQ(mode.constraint.string_list[3], nullptr);
    const SANE_Option_Descriptor& resolution = *list->options[1].descriptor;
    EXPECT_EQ(resolution.unit, SANE_UNIT_DPI);
    // Four words: the count 3 and the three resolutions after it.
    EXPECT_EQ(std::vector<SANE_Word>(resolution.constraint.word_list, resolution.constraint.word_list + 4),
              std::vector<SANE_Word>(resolutions, resolutions + 4));
    EXPECT_EQ(list->options[1].value, std::string("\x2c\x01\0\0", 4));
    const SANE_Option_Descriptor& range = *list->options[2].descriptor;
    // A missing text stays null and does not become an empty string.
    EXPECT_EQ(range.title, nullptr);
    EXPECT_EQ(std::tie(range.constraint.range->min, range.constraint.range->max), std::make_tuple(-100, 100));
    EXPECT_EQ(list->options[2].status, SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(list->options[4].descriptor, nullptr);
}

// A frame of the right kind whose fields no sender could mean.
TEST(SessionProtocol, ValuesNoSenderCouldMeanAreRefused) {
    // Changes one field of a band that otherwise decodes, so that a refusal is due to that field.
    auto withBand = [](auto change) {
        Band message{sampleBand(), 0};
        change(message.band);
        return encode(message);
    };
    // Works on a copy of the descriptor, which lives only until the lambda returns; the options
    // are therefore encoded before that.
    auto withOption = [](auto change) {
        OptionEntries options = sampleOptions();
        SANE_Option_Descriptor d = *options[1].descriptor;
        change(d);
        options[1].descriptor = &d;
        return encode(OptionList{std::move(options)});
    };
    // Each value lies just outside what is accepted where the limit is plain: 2^31 is one above
    // the largest 32-bit signed integer, and SANE's value types end at 5, the group.
    const std::pair<const char*, std::string> refused[] = {
        {"a band 2^31 rows high", withBand([](BandData& b) { b.fullImageHeight = std::int64_t{1} << 31; })},
        {"a band of an unknown pixel type",
         withBand([](BandData& b) { b.pixelDataType = PixelDataType(3); })},
        {"an option of an unknown type",
         withOption([](SANE_Option_Descriptor& d) { d.type = SANE_Value_Type(6); })},
        {"an option of a negative size", withOption([](SANE_Option_Descriptor& d) { d.size = -1; })},
        {"an agent's own error code", encode(ScanDone{DeviceError{DeviceError::Code::tooLarge, ""}})},
        {"100000 options",
         [] {
             // Written by hand: the frame announces 100000 entries and carries none, so the
             // decoder has to refuse the count without trusting it.
             Writer w(Kind::optionList);
             w.u32(100000);
             return std::move(w).frame();
         }()},
    };
    // framed() expects each frame to be well formed, so the refusal has to come from decoding the
    // fields, not from the framing.
    for (const auto& [name, bytes] : refused)
        EXPECT_FALSE(decodeAny(framed(bytes))) << name;
}

} // namespace
} // namespace mscan::SessionProtocol
