/*
 * Translates option lists, scan parameters, band descriptions and errors into frame fields and
 * back. Each `put` has a `get` that reads the same fields in the same order, so the two must
 * change together. A `get` returns false when a field is missing or a checked value is out of
 * range, and its output may then be partly filled. `encodeAny` and `decodeAny` stand above this
 * and choose the message type, from what the variant holds one way and from the frame's kind the
 * other.
 */
#include "scanner/sane_common/session_protocol.h"

namespace mscan::SessionProtocol {

namespace {

// An option list longer than this is no backend's.
constexpr std::uint32_t maxOptions = 100000;
// Sizes a band could never have mean a broken sender; they would overflow further on.
constexpr std::uint64_t maxBandSize = std::uint64_t{1} << 31;

} // namespace

bool get(Reader& r, bool& v) {
    std::uint8_t byte = 0;
    if (!r.u8(byte)) return false;
    v = byte != 0;
    return true;
}

namespace {

// Writes three optional texts, five integers and then the constraint, whose layout follows from
// `constraint_type`. Lists go with their count in front, and a null list is sent as an empty one.
void writeDescriptor(Writer& w, const SANE_Option_Descriptor& d) {
    w.optionalText(d.name).optionalText(d.title).optionalText(d.desc);
    w.i32(d.type).i32(d.unit).i32(d.size).i32(d.cap).i32(d.constraint_type);
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_STRING_LIST: {
        std::uint32_t n = 0;
        while (d.constraint.string_list && d.constraint.string_list[n])
            ++n;
        w.u32(n);
        for (std::uint32_t i = 0; i < n; ++i)
            w.text(d.constraint.string_list[i]);
        break;
    }
    case SANE_CONSTRAINT_WORD_LIST: {
        // SANE's word list has its count as element 0, so the values run from 1 to n: {3, 75, 150,
        // 300} is sent as 3, 75, 150, 300. A null list or a count that is not positive is sent as
        // 0.
        std::uint32_t n = d.constraint.word_list && d.constraint.word_list[0] > 0
                              ? static_cast<std::uint32_t>(d.constraint.word_list[0])
                              : 0;
        w.u32(n);
        for (std::uint32_t i = 1; i <= n; ++i)
            w.i32(d.constraint.word_list[i]);
        break;
    }
    case SANE_CONSTRAINT_RANGE:
        if (d.constraint.range) {
            w.u8(1).i32(d.constraint.range->min).i32(d.constraint.range->max).i32(d.constraint.range->quant);
        } else {
            w.u8(0);
        }
        break;
    default:
        break;
    }
}

// The constraint of a descriptor whose other fields `out` holds already.
bool readConstraint(Reader& r, Descriptor& out) {
    switch (out.d.constraint_type) {
    case SANE_CONSTRAINT_STRING_LIST: {
        std::uint32_t n = 0;
        if (!r.u32(n)) return false;
        out.strings.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string s;
            if (!r.text(s)) return false;
            out.strings.push_back(std::move(s));
        }
        out.stringList.clear();
        // Pointers are collected only once `strings` is complete, as its growth may move the
        // string objects, and short texts can lie inside those.
        for (const auto& s : out.strings)
            out.stringList.push_back(s.c_str());
        out.stringList.push_back(nullptr);
        out.d.constraint.string_list = out.stringList.data();
        return true;
    }
    case SANE_CONSTRAINT_WORD_LIST: {
        std::uint32_t n = 0;
        if (!r.u32(n)) return false;
        out.words.assign(1, static_cast<SANE_Word>(n));
        for (std::uint32_t i = 0; i < n; ++i) {
            std::int32_t v = 0;
            if (!r.i32(v)) return false;
            out.words.push_back(v);
        }
        out.d.constraint.word_list = out.words.data();
        return true;
    }
    case SANE_CONSTRAINT_RANGE: {
        bool present = false;
        if (!get(r, present)) return false;
        if (!present) {
            // A range that was null at the sender becomes no constraint, so code that finds a
            // range type here can follow its pointer.
            out.d.constraint_type = SANE_CONSTRAINT_NONE;
            return true;
        }
        if (!r.i32(out.range.min) || !r.i32(out.range.max) || !r.i32(out.range.quant)) return false;
        out.d.constraint.range = &out.range;
        return true;
    }
    case SANE_CONSTRAINT_NONE:
        return true;
    default:
        return false;
    }
}

// Reads one descriptor; false for a malformed one. `out` must not move afterwards (its pointers
// point into itself).
bool readDescriptor(Reader& r, Descriptor& out) {
    // Kept to find the descriptor's own bytes at the end: with 200 bytes left before and 140
    // after, `wire` gets the first 60.
    const std::string_view before = r.rest();
    std::int32_t type = 0, unit = 0, size = 0, cap = 0, constraint = 0;
    if (!r.optionalText(out.name) || !r.optionalText(out.title) || !r.optionalText(out.desc) ||
        !r.i32(type) || !r.i32(unit) || !r.i32(size) || !r.i32(cap) || !r.i32(constraint)) {
        return false;
    }
    // Values outside SANE's enumerations are refused before they become one.
    if (size < 0 || type < SANE_TYPE_BOOL || type > SANE_TYPE_GROUP || unit < SANE_UNIT_NONE ||
        unit > SANE_UNIT_MICROSECOND || constraint < SANE_CONSTRAINT_NONE ||
        constraint > SANE_CONSTRAINT_STRING_LIST) {
        return false;
    }
    out.d = {};
    out.d.name = out.name ? out.name->c_str() : nullptr;
    out.d.title = out.title ? out.title->c_str() : nullptr;
    out.d.desc = out.desc ? out.desc->c_str() : nullptr;
    out.d.type = static_cast<SANE_Value_Type>(type);
    out.d.unit = static_cast<SANE_Unit>(unit);
    out.d.size = size;
    out.d.cap = cap;
    out.d.constraint_type = static_cast<SANE_Constraint_Type>(constraint);
    if (!readConstraint(r, out) || !r.ok()) return false;
    out.wire.assign(before.data(), before.size() - r.rest().size());
    return true;
}

} // namespace

// An option without a descriptor still takes an entry, with flag 0, its status and its value, so
// the positions in the list are kept.
void put(Writer& w, const OptionEntries& options) {
    w.u32(static_cast<std::uint32_t>(options.size()));
    for (const auto& option : options) {
        w.u8(option.descriptor ? 1 : 0);
        if (option.descriptor) writeDescriptor(w, *option.descriptor);
        w.i32(option.status).text(option.value);
    }
}

// The count is checked before `resize`, so a broken one cannot ask for a huge list; 99999 is the
// largest accepted.
bool get(Reader& r, OptionEntries& options) {
    std::uint32_t count = 0;
    if (!r.u32(count) || count >= maxOptions) return false;
    options.clear();
    options.resize(count);
    for (auto& option : options) {
        bool has = false;
        if (!get(r, has)) return false;
        if (has) {
            // On the heap because a descriptor points into itself: the entry may move while
            // `descriptor` and the pointers within stay valid.
            option.received = std::make_unique<Descriptor>();
            if (!readDescriptor(r, *option.received)) return false;
            option.descriptor = &option.received->d;
        }
        if (!r.i32(option.status) || !r.bytes(option.value)) return false;
    }
    return true;
}

void put(Writer& w, const SANE_Parameters& p) {
    w.i32(p.format).i32(p.last_frame).i32(p.bytes_per_line).i32(p.pixels_per_line).i32(p.lines).i32(p.depth);
}

bool get(Reader& r, SANE_Parameters& p) {
    std::int32_t format = 0;
    if (!r.i32(format) || !r.i32(p.last_frame) || !r.i32(p.bytes_per_line) || !r.i32(p.pixels_per_line) ||
        !r.i32(p.lines) || !r.i32(p.depth)) {
        return false;
    }
    p.format = static_cast<SANE_Frame>(format);
    return true;
}

// Sends the description alone, without the rows. Sizes travel unsigned, so a negative one arrives
// as a huge value and is refused by the reader: -1 becomes 2^64 - 1.
void put(Writer& w, const BandData& band) {
    w.u64(static_cast<std::uint64_t>(band.fullImageWidth))
        .u64(static_cast<std::uint64_t>(band.fullImageHeight))
        .u64(static_cast<std::uint64_t>(band.bytesPerRow))
        .i32(band.bitsPerComponent)
        .i32(band.bitsPerPixel)
        .i32(band.numComponents)
        .i32(static_cast<std::int32_t>(band.pixelDataType))
        .u8(band.isBigEndian ? 1 : 0)
        .optionalText(band.colorSyncProfilePath ? band.colorSyncProfilePath->c_str() : nullptr)
        .u64(static_cast<std::uint64_t>(band.dataStartRow))
        .u64(static_cast<std::uint64_t>(band.dataNumRows))
        .u8(band.preview ? 1 : 0);
}

bool get(Reader& r, BandData& band) {
    std::uint64_t width = 0, height = 0, bpr = 0, start = 0, rows = 0;
    std::int32_t type = 0;
    if (!r.u64(width) || !r.u64(height) || !r.u64(bpr) || !r.i32(band.bitsPerComponent) ||
        !r.i32(band.bitsPerPixel) || !r.i32(band.numComponents) || !r.i32(type) ||
        !get(r, band.isBigEndian) || !r.optionalText(band.colorSyncProfilePath) || !r.u64(start) ||
        !r.u64(rows) || !get(r, band.preview)) {
        return false;
    }
    // The largest size accepted is 2^31 - 1, so the product of two of them stays below 2^62 and
    // fits a signed 64-bit integer.
    for (std::uint64_t size : {width, height, bpr, start, rows})
        if (size >= maxBandSize) return false;
    if (type < 0 || type > 2) return false;
    band.fullImageWidth = static_cast<std::int64_t>(width);
    band.fullImageHeight = static_cast<std::int64_t>(height);
    band.bytesPerRow = static_cast<std::int64_t>(bpr);
    band.pixelDataType = static_cast<PixelDataType>(type);
    band.dataStartRow = static_cast<std::int64_t>(start);
    band.dataNumRows = static_cast<std::int64_t>(rows);
    return true;
}

// All three fields are written in either case, with code 0 and an empty text for no error, so the
// reader has a single layout to follow.
void put(Writer& w, const OptionalError& outcome) {
    w.u8(outcome ? 1 : 0)
        .i32(outcome ? static_cast<std::int32_t>(outcome->code) : 0)
        .text(outcome ? outcome->description : "");
}

bool get(Reader& r, OptionalError& outcome) {
    bool failed = false;
    std::int32_t code = 0;
    std::string description;
    // A helper reports what SANE can say; the codes after notOpen are the agent's own.
    if (!get(r, failed) || !r.i32(code) || !r.text(description) || code < 0 ||
        code > static_cast<std::int32_t>(DeviceError::Code::notOpen)) {
        return false;
    }
    // Clears an error left in `outcome` from before, so a success reads as none.
    outcome.reset();
    if (failed) outcome = DeviceError{static_cast<DeviceError::Code>(code), std::move(description)};
    return true;
}

std::string encodeAny(const Message& message) {
    return std::visit([](const auto& m) { return encode(m); }, message);
}

// Tries the variant's alternatives in turn and stops at the first whose `kind` is the frame's. The
// result is empty both for a kind that no alternative has and for a payload that its `decode`
// refuses.
std::optional<Message> decodeAny(const Frame& frame) {
    std::optional<Message> message;
    auto tryKind = [&]<class M>(M*) {
        if (frame.kind != M::kind) return false;
        if (auto m = decode<M>(frame)) message.emplace(std::in_place_type<M>, std::move(*m));
        return true;
    };
    // The null pointers only carry types to deduce; nothing reads through them.
    [&]<class... M>(std::variant<M...>*) {
        (tryKind(static_cast<M*>(nullptr)) || ...);
    }(static_cast<Message*>(nullptr));
    return message;
}

} // namespace mscan::SessionProtocol
