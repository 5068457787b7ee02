#pragma once
// How the agent and a session helper talk, over one socket (the helper's standard input, both
// ways). Each message is a frame: its length (4 bytes, little-endian, not counting itself), its kind
// (1 byte) and its fields: integers little-endian, texts and byte blocks as a 4-byte length and the
// bytes. The agent asks one thing at a time and the helper answers it; during a scan the helper
// sends `starting` before every sane_start and a `band` for each run of whole rows, and the agent
// may send `cancel`, and hands every band's slot back with `release`. A band's rows lie in the
// shared memory the agent handed over with `hello` (a memfd, passed with the message), so they
// cross between the processes without passing through the socket.

#include "scanner/device/band_data.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sane/sane.h>
#include <string>
#include <string_view>

namespace mscan::SessionProtocol {

enum class Kind : std::uint8_t {
    // agent → helper
    hello = 1,      // slots (u32), slot bytes (u64); the memfd with the message
    open = 2,       // device (text)                              → opened
    options = 3,    //                                            → optionList
    set = 4,        // index (i32), has value (u8), value (bytes) → setDone
    setAuto = 5,    // index (i32)                                → setDone
    parameters = 6, //                                            → parametersDone
    scan = 7,       // feeder (u8), preview (u8), band bytes (u64) → starting/band..., scanDone
    cancel = 8,     // the running scan stops (ignored when none runs)
    release = 9,    // slot (u32): the agent has taken the band's rows
    close = 10,     //                                            → closed, then the helper ends
    // helper → agent
    opened = 101, // status (i32), why the backend could not be used (text)
    optionList =
        102, // count (u32), per option: has descriptor (u8), descriptor, value status (i32), value (bytes)
    // status (i32), info (i32), value as the backend left it (bytes), then the options as they
    // stand after it, as an optionList: the agent reads them after every change
    setDone = 103,
    parametersDone =
        104, // status (i32), format, last frame, bytes per line, pixels per line, lines, depth (i32 each)
    starting = 105, // a sane_start is under way
    band = 106,     // band description, slot (u32)
    scanDone = 107, // has error (u8), code (i32), description (text)
    closed = 108,
    scanEnding = 109, // as scanDone, sent before the device is stopped (sane_cancel), which may hang
};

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
    const std::string& frame();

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

// A SANE option descriptor with storage of its own, as read from a frame.
struct Descriptor {
    SANE_Option_Descriptor d{};
    std::optional<std::string> name, title, desc;
    std::vector<std::string> strings;
    std::vector<SANE_String_Const> stringList; // into `strings`, null-terminated
    std::vector<SANE_Word> words;              // SANE's word list: the count first
    SANE_Range range{};
    std::string wire; // the descriptor's bytes as they were sent, to tell whether it changed
};
void writeDescriptor(Writer& w, const SANE_Option_Descriptor& d);
// Reads one descriptor; false for a malformed one. `out` must not move afterwards (its pointers
// point into itself).
bool readDescriptor(Reader& r, Descriptor& out);

void writeBand(Writer& w, const BandData& band);
bool readBand(Reader& r, BandData& band);

// Sends one frame on `fd`, with `passFd` attached when it is not -1; false when the peer is gone
// (never a SIGPIPE). Safe to call from one thread at a time per socket.
bool send(int fd, std::string_view frame, int passFd = -1);
// Reads what is there (at most `room` bytes) into `data`; the descriptor passed with it, if any,
// in `passedFd`. 0 at the end of the stream, -1 on an error (errno set; EINTR retried).
long receive(int fd, char* data, std::size_t room, int& passedFd);

} // namespace mscan::SessionProtocol
