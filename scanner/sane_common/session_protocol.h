#pragma once
// How the agent and a session helper talk: one typed message per kind, each sent as one frame
// (session_frames.h). The agent asks one thing at a time and the helper answers it; during a scan
// the helper sends `Starting` before every sane_start and a `Band` for each run of whole rows, and
// the agent may send `Cancel`, and hands every band's slot back with `Release`. A band's rows lie in
// the shared memory the agent handed over with `Hello` (a memfd, passed with the message), so they
// cross between the processes without passing through the socket.
//
// Each message lists its fields once, in their order on the wire (`fields`); encode() and decode()
// below are the only code that turns them into bytes and back, on both sides.

#include "scanner/device/band_data.h"
#include "scanner/device/device_types.h"
#include "scanner/sane_common/session_frames.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <sane/sane.h>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace mscan::SessionProtocol {

enum class Kind : std::uint8_t {
    // agent → helper
    hello = 1,
    open = 2,
    options = 3,
    set = 4,
    setAuto = 5,
    parameters = 6,
    scan = 7,
    cancel = 8,
    release = 9,
    close = 10,
    // helper → agent
    opened = 101,
    optionList = 102,
    setDone = 103,
    parametersDone = 104,
    starting = 105,
    band = 106,
    scanDone = 107,
    closed = 108,
    scanEnding = 109,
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

// One option as an option list carries it: its descriptor (none where the backend gives none) and
// its value as far as it may be read.
struct OptionEntry {
    // What is sent: the backend's own descriptor in the helper, `received`'s in the agent.
    const SANE_Option_Descriptor* descriptor = nullptr;
    std::unique_ptr<Descriptor> received; // the decoded descriptor; it must not move, so it is held
    std::int32_t status = SANE_STATUS_INVAL;
    std::string value;
};
using OptionEntries = std::vector<OptionEntry>;

// A message without fields: its kind says it all.
template <Kind K>
struct Signal {
    static constexpr Kind kind = K;
    static auto fields(auto&) { return std::tie(); }
};

// --- agent → helper ---

struct Hello { // the shared memory's memfd goes with it
    static constexpr Kind kind = Kind::hello;
    std::uint32_t slotCount = 0;
    std::uint64_t slotBytes = 0;
    static auto fields(auto& m) { return std::tie(m.slotCount, m.slotBytes); }
};
struct Open { // → Opened
    static constexpr Kind kind = Kind::open;
    std::string device;
    static auto fields(auto& m) { return std::tie(m.device); }
};
using Options = Signal<Kind::options>; // → OptionList
struct Set {                           // → SetDone
    static constexpr Kind kind = Kind::set;
    std::int32_t index = 0;
    bool hasValue = false; // SANE's null value (a button)
    std::string value;
    static auto fields(auto& m) { return std::tie(m.index, m.hasValue, m.value); }
};
struct SetAuto { // → SetDone
    static constexpr Kind kind = Kind::setAuto;
    std::int32_t index = 0;
    static auto fields(auto& m) { return std::tie(m.index); }
};
using Parameters = Signal<Kind::parameters>; // → ParametersDone
struct Scan {                                // → Starting, Band..., ScanEnding, ScanDone
    static constexpr Kind kind = Kind::scan;
    bool feeder = false;
    bool preview = false;
    std::uint64_t bandBytes = 0;
    static auto fields(auto& m) { return std::tie(m.feeder, m.preview, m.bandBytes); }
};
using Cancel = Signal<Kind::cancel>; // the running scan stops (ignored when none runs)
struct Release {                     // the agent has taken the rows of the band in `slot`
    static constexpr Kind kind = Kind::release;
    std::uint32_t slot = 0;
    static auto fields(auto& m) { return std::tie(m.slot); }
};
using Close = Signal<Kind::close>; // → Closed, then the helper ends

// --- helper → agent ---

struct Opened {
    static constexpr Kind kind = Kind::opened;
    std::int32_t status = SANE_STATUS_INVAL;
    std::string failure; // why the backend could not be used
    static auto fields(auto& m) { return std::tie(m.status, m.failure); }
};
struct OptionList {
    static constexpr Kind kind = Kind::optionList;
    OptionEntries options;
    static auto fields(auto& m) { return std::tie(m.options); }
};
// The options as they stand after the change come with it: the agent reads them after every change.
struct SetDone {
    static constexpr Kind kind = Kind::setDone;
    std::int32_t status = SANE_STATUS_INVAL;
    std::int32_t info = 0;
    std::string value; // as the backend left it
    OptionEntries options;
    static auto fields(auto& m) { return std::tie(m.status, m.info, m.value, m.options); }
};
struct ParametersDone {
    static constexpr Kind kind = Kind::parametersDone;
    std::int32_t status = SANE_STATUS_INVAL;
    SANE_Parameters parameters{};
    static auto fields(auto& m) { return std::tie(m.status, m.parameters); }
};
using Starting = Signal<Kind::starting>; // a sane_start is under way
struct Band {                            // its rows lie in `slot`
    static constexpr Kind kind = Kind::band;
    BandData band;
    std::uint32_t slot = 0;
    static auto fields(auto& m) { return std::tie(m.band, m.slot); }
};
// How a scan ended: none when every page was delivered.
template <Kind K>
struct ScanOutcome {
    static constexpr Kind kind = K;
    OptionalError outcome;
    static auto fields(auto& m) { return std::tie(m.outcome); }
};
// Sent before the device is stopped (sane_cancel), which may hang; ScanDone follows once it is.
using ScanEnding = ScanOutcome<Kind::scanEnding>;
using ScanDone = ScanOutcome<Kind::scanDone>;
using Closed = Signal<Kind::closed>;

using Message =
    std::variant<Hello, Open, Options, Set, SetAuto, Parameters, Scan, Cancel, Release, Close, Opened,
                 OptionList, SetDone, ParametersDone, Starting, Band, ScanEnding, ScanDone, Closed>;

// --- the fields' codecs; a read that fails leaves the frame refused ---

inline void put(Writer& w, bool v) {
    w.u8(v ? 1 : 0);
}
inline void put(Writer& w, std::int32_t v) {
    w.i32(v);
}
inline void put(Writer& w, std::uint32_t v) {
    w.u32(v);
}
inline void put(Writer& w, std::uint64_t v) {
    w.u64(v);
}
inline void put(Writer& w, const std::string& v) {
    w.text(v);
}
void put(Writer& w, const OptionEntries& options);
void put(Writer& w, const SANE_Parameters& p);
void put(Writer& w, const BandData& band);
void put(Writer& w, const OptionalError& outcome);

bool get(Reader& r, bool& v);
inline bool get(Reader& r, std::int32_t& v) {
    return r.i32(v);
}
inline bool get(Reader& r, std::uint32_t& v) {
    return r.u32(v);
}
inline bool get(Reader& r, std::uint64_t& v) {
    return r.u64(v);
}
inline bool get(Reader& r, std::string& v) {
    return r.bytes(v);
}
bool get(Reader& r, OptionEntries& options);
bool get(Reader& r, SANE_Parameters& p);
bool get(Reader& r, BandData& band);
bool get(Reader& r, OptionalError& outcome);

// --- messages to frames and back ---

template <class M>
std::string encode(const M& message) {
    Writer w(M::kind);
    std::apply([&](const auto&... field) { (put(w, field), ...); }, M::fields(message));
    return std::move(w).frame();
}

// The message in `frame`; none when the frame is of another kind, or its fields are malformed or
// do not fill it exactly.
template <class M>
std::optional<M> decode(const Frame& frame) {
    if (frame.kind != M::kind) return std::nullopt;
    M message;
    Reader r(frame.payload);
    bool ok = std::apply([&](auto&... field) { return (get(r, field) && ...); }, M::fields(message));
    if (!ok || !r.atEnd()) return std::nullopt;
    return message;
}

// The same for a message of any kind (the kind of the frame chooses), for what takes every kind.
std::string encodeAny(const Message& message);
std::optional<Message> decodeAny(const Frame& frame);

} // namespace mscan::SessionProtocol
