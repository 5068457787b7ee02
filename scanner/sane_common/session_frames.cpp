/*
 * Builds and reads length-prefixed frames and moves their bytes over a socket. A `Writer` collects
 * fields behind a gap for the length, which `frame` fills in last, and `send` writes the result
 * out in as many calls as it takes. On the other side `receive` returns the bytes that have
 * arrived, `FrameBuffer` joins them and cuts out whole frames, and a `Reader` takes the fields in
 * the order they were written, since nothing on the wire names them.
 */
#include "scanner/sane_common/session_frames.h"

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

// A flag byte keeps null and empty apart: null is a single 0, an empty text is a 1 followed by a
// length of 0.
Writer& Writer::optionalText(const char* v) {
    u8(v ? 1 : 0);
    return v ? text(v) : *this;
}

Writer& Writer::bytes(const void* data, std::size_t size) {
    u32(static_cast<std::uint32_t>(size));
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
}

// The length counts the kind but not itself: a kind and one `u8` make 6 bytes in all and a length
// of 2. The string is moved out, so the writer is spent afterwards.
std::string Writer::frame() && {
    auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (std::size_t i = 0; i < 4; ++i)
        bytes_[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return std::move(bytes_);
}

bool Reader::take(void* out, std::size_t size) {
    // One short read clears `ok_` for good, so a caller may read several fields and check `ok`
    // once at the end.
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
    // Checked before copying, so a length beyond the rest of the frame neither allocates nor reads
    // past the end.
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

std::optional<Frame> FrameBuffer::next(bool& malformed) {
    malformed = false;
    std::size_t available = buffer_.size() - start_;
    if (available < 5) return std::nullopt;
    auto length = static_cast<std::uint32_t>(
        little(reinterpret_cast<const unsigned char*>(buffer_.data() + start_), 4));
    // Zero is malformed because the length must cover the kind. Judging the length before waiting
    // for its bytes keeps a broken one from making the buffer collect up to 4 GiB.
    if (length == 0 || length > maxFrame) {
        malformed = true;
        return std::nullopt;
    }
    // A length of 6 needs 10 bytes here: 4 of length, 1 of kind and 5 of payload. `start_` then
    // moves on by 10.
    if (available - 4 < length) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Kind>(buffer_[start_ + 4]);
    frame.payload.assign(buffer_.data() + start_ + 5, length - 1);
    start_ += 4 + length;
    // Drop what has been read once it outweighs what is left, so the buffer does not grow.
    if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return frame;
}

bool send(int fd, std::string_view frame, int passFd) {
    bool first = true;
    while (!frame.empty()) {
        iovec iov{const_cast<char*>(frame.data()), frame.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor goes with the first bytes only: `first` stays set through an EINTR retry
        // and is cleared once something was sent, so a frame sent in pieces passes it once.
        if (first && passFd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        first = false;
        frame.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long receive(int fd, char* data, std::size_t room, int& passedFd) {
    // Stays -1 when no descriptor came; one that did is a new descriptor of this process, which
    // the caller has to close.
    passedFd = -1;
    for (;;) {
        iovec iov{data, room};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // The flag makes a received descriptor close-on-exec from the start, so a program started
        // meanwhile does not inherit it.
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
