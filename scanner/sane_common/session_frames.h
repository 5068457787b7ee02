#pragma once
// The frames that carry the session helper's messages over one socket (the helper's standard
// input, both ways): a frame's length (4 bytes, little-endian, not counting itself), its kind
// (1 byte) and its fields: integers little-endian, texts and byte blocks as a 4-byte length and the
// bytes. What each kind holds is in session_protocol.h; this is only the framing and the fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mscan::SessionProtocol {

enum class Kind : std::uint8_t; // session_protocol.h names them

// A frame larger than this is a fault of the sender (the largest, an option list, stays far below).
inline constexpr std::uint32_t maxFrame = 16 * 1024 * 1024;

// Builds one frame.
class Writer {
public:
    explicit Writer(Kind kind);
    Writer& u8(std::uint8_t v);
    Writer& i32(std::int32_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& text(std::string_view v);
    Writer& optionalText(const char* v); // a null text stays null on the other side
    Writer& bytes(const void* data, std::size_t size);
    // The frame, its length in front.
    std::string frame() &&;

private:
    std::string bytes_;
};

// Reads the fields of one frame; any read past its end fails and so do all after it.
class Reader {
public:
    explicit Reader(std::string_view payload) : rest_(payload) {}
    bool u8(std::uint8_t& v);
    bool i32(std::int32_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    bool text(std::string& v);
    bool optionalText(std::optional<std::string>& v);
    bool bytes(std::string& v);
    // True when every field read so far was there.
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && rest_.empty(); }
    // What is left to read.
    std::string_view rest() const { return rest_; }

private:
    bool take(void* out, std::size_t size);
    std::string_view rest_;
    bool ok_ = true;
};

struct Frame {
    Kind kind{};
    std::string payload;
};

// Cuts frames out of a byte stream as it arrives.
class FrameBuffer {
public:
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    // The next whole frame; none while it is incomplete. `malformed` is set for a frame longer than
    // maxFrame (the stream is then of no further use).
    std::optional<Frame> next(bool& malformed);

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

// Sends one frame on `fd`, with `passFd` attached when it is not -1; false when the peer is gone
// (never a SIGPIPE). Safe to call from one thread at a time per socket.
bool send(int fd, std::string_view frame, int passFd = -1);
// Reads what is there (at most `room` bytes) into `data`; the descriptor passed with it, if any,
// in `passedFd`. 0 at the end of the stream, -1 on an error (errno set; EINTR retried).
long receive(int fd, char* data, std::size_t room, int& passedFd);

} // namespace mscan::SessionProtocol
