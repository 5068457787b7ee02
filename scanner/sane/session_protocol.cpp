/*
 * Turns messages into bytes and back, and moves them over a socket. A frame is a four-byte length,
 * a kind byte and a payload; the length counts the kind and the payload but not itself. Writer
 * builds a frame and send() writes it; on the other end receive() delivers arbitrary pieces,
 * FrameBuffer cuts them into frames, and a Reader takes the fields from the payload. Fields carry
 * no names or types, so each reading function must take them in exactly the order and widths in
 * which its counterpart writes them.
 */
#include "scanner/sane/session_protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace mscan::SessionProtocol {

namespace {

template <class T>
void put(std::string& out, T v) {
    // Little-endian on the wire; both ends are this machine, but the order is fixed all the same.
    for (std::size_t i = 0; i < sizeof v; ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}

} // namespace

Writer::Writer(Kind kind) {
    bytes_.assign(4, '\0');
    bytes_.push_back(static_cast<char>(kind));
}

Writer& Writer::u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
}

Writer& Writer::i32(std::int32_t v) {
    put(bytes_, static_cast<std::uint32_t>(v));
    return *this;
}

Writer& Writer::u32(std::uint32_t v) {
    put(bytes_, v);
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    put(bytes_, v);
    return *this;
}

Writer& Writer::text(std::string_view v) {
    return bytes(v.data(), v.size());
}

// The leading byte tells null from empty: null is a single 0, while an empty text is a 1 and then
// a length of 0.
Writer& Writer::optionalText(const char* v) {
    u8(v ? 1 : 0);
    return v ? text(v) : *this;
}

Writer& Writer::bytes(const void* data, std::size_t size) {
    u32(static_cast<std::uint32_t>(size));
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
}

// Fills in the length, so the bytes are a complete frame only after this call: a message without
// payload is five bytes long with a length of 1. The result refers to the Writer's own bytes, so
// whoever sends it later must take a copy.
const std::string& Writer::frame() {
    auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (std::size_t i = 0; i < 4; ++i)
        bytes_[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes_;
}

// Takes all of the bytes or none. One failure is final: later reads fail too, even if they would
// fit, so a Reader never goes on from the wrong place.
bool Reader::take(void* out, std::size_t size) {
    if (!ok_ || rest_.size() < size) {
        ok_ = false;
        return false;
    }
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
}

namespace {

std::uint64_t little(const unsigned char* b, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
}

} // namespace

bool Reader::u8(std::uint8_t& v) {
    return take(&v, 1);
}

bool Reader::u32(std::uint32_t& v) {
    unsigned char b[4];
    if (!take(b, 4)) return false;
    v = static_cast<std::uint32_t>(little(b, 4));
    return true;
}

bool Reader::i32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
}

bool Reader::u64(std::uint64_t& v) {
    unsigned char b[8];
    if (!take(b, 8)) return false;
    v = little(b, 8);
    return true;
}

bool Reader::bytes(std::string& v) {
    std::uint32_t size = 0;
    if (!u32(size)) return false;
    // Checked before anything is copied, so a false size cannot make the string larger than the
    // payload.
    if (rest_.size() < size) {
        ok_ = false;
        return false;
    }
    v.assign(rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
}

bool Reader::text(std::string& v) {
    return bytes(v);
}

bool Reader::optionalText(std::optional<std::string>& v) {
    std::uint8_t present = 0;
    if (!u8(present)) return false;
    if (!present) {
        v.reset();
        return true;
    }
    std::string s;
    if (!text(s)) return false;
    v = std::move(s);
    return true;
}

// An empty result means either that more bytes are needed or, with malformed set, that the stream
// cannot be read on. In the second case start_ does not move, so the same bytes would fail again.
std::optional<Frame> FrameBuffer::next(bool& malformed) {
    malformed = false;
    std::size_t available = buffer_.size() - start_;
    if (available < 5) return std::nullopt;
    auto length = static_cast<std::uint32_t>(
        little(reinterpret_cast<const unsigned char*>(buffer_.data() + start_), 4));
    if (length == 0 || length > maxFrame) {
        malformed = true;
        return std::nullopt;
    }
    if (available - 4 < length) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Kind>(buffer_[start_ + 4]);
    frame.payload.assign(buffer_.data() + start_ + 5, length - 1);
    // A length of 10 is one kind byte and nine of payload, so start_ moves on by 14.
    start_ += 4 + length;
    // Drop what has been read once it outweighs what is left, so the buffer does not grow.
    if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return frame;
}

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
        // The first word of a SANE word list is the number of words after it. A missing list or a
        // count below 1 is sent as empty.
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

bool readDescriptor(Reader& r, Descriptor& out) {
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
    // The descriptor points into strings and lists that out itself holds, so it is valid only
    // while out stays in place and unchanged; a plain copy would still point at the original.
    out.d.name = out.name ? out.name->c_str() : nullptr;
    out.d.title = out.title ? out.title->c_str() : nullptr;
    out.d.desc = out.desc ? out.desc->c_str() : nullptr;
    out.d.type = static_cast<SANE_Value_Type>(type);
    out.d.unit = static_cast<SANE_Unit>(unit);
    out.d.size = size;
    out.d.cap = cap;
    out.d.constraint_type = static_cast<SANE_Constraint_Type>(constraint);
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
        // The pointers are taken after the last string is in, because a growing list may move its
        // strings.
        out.stringList.clear();
        for (const auto& s : out.strings)
            out.stringList.push_back(s.c_str());
        out.stringList.push_back(nullptr);
        out.d.constraint.string_list = out.stringList.data();
        break;
    }
    case SANE_CONSTRAINT_WORD_LIST: {
        std::uint32_t n = 0;
        if (!r.u32(n)) return false;
        // SANE's form again, count first: 75, 150, 300 become {3, 75, 150, 300}. No room is set
        // aside for n, so a false count ends at the payload's end.
        out.words.assign(1, static_cast<SANE_Word>(n));
        for (std::uint32_t i = 0; i < n; ++i) {
            std::int32_t v = 0;
            if (!r.i32(v)) return false;
            out.words.push_back(v);
        }
        out.d.constraint.word_list = out.words.data();
        break;
    }
    case SANE_CONSTRAINT_RANGE: {
        std::uint8_t present = 0;
        if (!r.u8(present)) return false;
        if (present) {
            if (!r.i32(out.range.min) || !r.i32(out.range.max) || !r.i32(out.range.quant)) return false;
            out.d.constraint.range = &out.range;
        } else {
            out.d.constraint_type = SANE_CONSTRAINT_NONE;
        }
        break;
    }
    case SANE_CONSTRAINT_NONE:
        break;
    default:
        return false;
    }
    if (!r.ok()) return false;
    // Keeps the exact bytes this descriptor took: with 200 left before and 50 after, the first
    // 150.
    out.wire.assign(before.data(), before.size() - r.rest().size());
    return true;
}

// Describes the band without its pixels, which lie in a shared slot; the session helper appends
// the slot's number, and readBand() leaves it unread for its caller.
void writeBand(Writer& w, const BandData& band) {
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

bool readBand(Reader& r, BandData& band) {
    std::uint64_t width = 0, height = 0, bpr = 0, start = 0, rows = 0;
    std::int32_t bpc = 0, bpp = 0, comps = 0, type = 0;
    std::uint8_t bigEndian = 0, preview = 0;
    if (!r.u64(width) || !r.u64(height) || !r.u64(bpr) || !r.i32(bpc) || !r.i32(bpp) || !r.i32(comps) ||
        !r.i32(type) || !r.u8(bigEndian) || !r.optionalText(band.colorSyncProfilePath) || !r.u64(start) ||
        !r.u64(rows) || !r.u8(preview)) {
        return false;
    }
    // Sizes a band could never have mean a broken sender; they would overflow further on.
    constexpr std::uint64_t limit = std::uint64_t{1} << 31;
    // Two numbers below 2^31 multiply to less than 2^62, which a signed 64-bit integer holds. A
    // negative number from writeBand() arrives as a huge one and is refused here as well.
    if (width >= limit || height >= limit || bpr >= limit || start >= limit || rows >= limit) return false;
    if (type < 0 || type > 2) return false;
    band.fullImageWidth = static_cast<std::int64_t>(width);
    band.fullImageHeight = static_cast<std::int64_t>(height);
    band.bytesPerRow = static_cast<std::int64_t>(bpr);
    band.bitsPerComponent = bpc;
    band.bitsPerPixel = bpp;
    band.numComponents = comps;
    band.pixelDataType = static_cast<PixelDataType>(type);
    band.isBigEndian = bigEndian != 0;
    band.dataStartRow = static_cast<std::int64_t>(start);
    band.dataNumRows = static_cast<std::int64_t>(rows);
    band.preview = preview != 0;
    return true;
}

bool send(int fd, std::string_view frame, int passFd) {
    bool first = true;
    while (!frame.empty()) {
        iovec iov{const_cast<char*>(frame.data()), frame.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor travels with the first bytes that go out; first is cleared only after a
        // successful call, so an interrupted one attaches it again and the rest of a split frame
        // does not.
        if (first && passFd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        // With MSG_NOSIGNAL a closed peer gives an error here in place of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        first = false;
        frame.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns the number of bytes, 0 at the end of the stream and -1 on an error. The bytes may be
// part of a frame or several frames. A descriptor in passedFd belongs to the caller, who has to
// close it.
long receive(int fd, char* data, std::size_t room, int& passedFd) {
    passedFd = -1;
    for (;;) {
        iovec iov{data, room};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC keeps the received descriptor from programs this process may start.
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&passedFd, CMSG_DATA(c), sizeof(int));
            }
        }
        return static_cast<long>(n);
    }
}

} // namespace mscan::SessionProtocol
