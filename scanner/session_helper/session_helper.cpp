/*
 * Serves one scanner session over a socket, with a reader thread and a device thread. The reader
 * cuts the byte stream into frames and acts itself on the slot memory, cancels and slot releases;
 * other frames go through requests_ to the thread in run(), which makes the backend calls and
 * answers each request before it pops the next. The two threads meet in the queue, the slots and
 * the atomic flags. The agent's hello has to map the slots before a scan can put bands in them.
 */
#include "scanner/session_helper/session_helper.h"

#include "scanner/sane_common/sane_status.h"
#include "scanner/session_helper/sane_scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace mscan {

namespace wire = SessionProtocol;
using wire::Kind;

// The reader thread starts inside this constructor and uses the other members at once, so reader_
// has to stay the last member declared in the class.
SessionHelper::SessionHelper(int channel, BackendLibrary& backend)
    : channel_(channel), backend_(backend), reader_([this] { readAgent(); }) {}

SessionHelper::~SessionHelper() {
    // Set before the shutdown: the reader then takes its failed receive as a wanted stop and
    // returns, where it would otherwise end the process.
    stopping_ = true;
    shutdown(channel_, SHUT_RD);
    reader_.join();
}

void SessionHelper::send(std::string_view frame) {
    // _Exit runs no destructors or exit handlers, so a backend that hangs cannot hold the process
    // up.
    if (!wire::send(channel_, frame)) std::_Exit(0); // the agent is gone
}

void SessionHelper::readAgent() {
    wire::FrameBuffer buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        // A descriptor that arrives with this chunk, or -1. It belongs to this loop until take()
        // sets it back to -1.
        int passed = -1;
        long n = wire::receive(channel_, chunk.data(), chunk.size(), passed);
        if (n <= 0 && stopping_) return;
        if (n <= 0) std::_Exit(0);
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        bool malformed = false;
        // One receive may bring several frames or only part of one; the buffer keeps the remainder
        // for the next round. Frames read before a malformed one are still taken.
        while (auto frame = buffer.next(malformed))
            take(std::move(*frame), passed);
        if (passed >= 0) close(passed);
        if (malformed) std::_Exit(3);
    }
}

void SessionHelper::take(wire::Frame&& frame, int& passed) {
    switch (frame.kind) {
    case Kind::hello: {
        auto hello = wire::decode<wire::Hello>(frame);
        if (passed < 0 || !hello || !slots_.map(passed, hello->slotCount, hello->slotBytes)) std::_Exit(3);
        // The slots hold the descriptor now, so the reader must not close it after the loop.
        passed = -1;
        break;
    }
    case Kind::scan:
        // A cancel that follows at once must not be undone by the scan's own start, so a scan's
        // cancel flag is reset here, in the order the messages came.
        cancelled_ = false;
        requests_.push(std::move(frame));
        break;
    case Kind::cancel:
        cancelled_ = true;
        break;
    case Kind::release:
        if (auto release = wire::decode<wire::Release>(frame)) slots_.release(release->slot);
        break;
    default:
        // An unknown kind is queued too, and ends the process only when its turn comes on the
        // device thread.
        requests_.push(std::move(frame));
        break;
    }
}

void SessionHelper::run() {
    for (;;)
        carryOut(requests_.pop());
}

void SessionHelper::carryOut(const wire::Frame& frame) {
    switch (frame.kind) {
    case Kind::open:
        return open(wire::decode<wire::Open>(frame));
    case Kind::options:
        return send(wire::encode(wire::OptionList{options()}));
    case Kind::set:
        return set(wire::decode<wire::Set>(frame));
    case Kind::setAuto:
        return setAuto(wire::decode<wire::SetAuto>(frame));
    case Kind::parameters:
        return parameters();
    case Kind::scan:
        return scan(wire::decode<wire::Scan>(frame));
    case Kind::close:
        // The device closes (sane_cancel, sane_close) before the agent is told.
        handle_.reset();
        send(wire::encode(wire::Closed{}));
        // The backend's own end (sane_exit) may hang as well; the agent has what it needs.
        std::_Exit(0);
    default:
        std::_Exit(3);
    }
}

void SessionHelper::open(const std::optional<wire::Open>& request) {
    wire::Opened opened;
    SANE_Status status = SANE_STATUS_INVAL;
    // A second open while a device is held leaves that device alone and is answered with the
    // initial SANE_STATUS_INVAL.
    if (request && !handle_) {
        handle_ = backend_.open(request->device, status, opened.failure);
        if (!handle_ && status == SANE_STATUS_INVAL) {
            // Some backends open only the devices they have listed in the same process.
            std::string ignored;
            backend_.list(false, ignored);
            handle_ = backend_.open(request->device, status, opened.failure);
        }
    }
    opened.status = handle_ ? SANE_STATUS_GOOD : status;
    send(wire::encode(opened));
}

wire::OptionEntries SessionHelper::options() {
    SANE_Int count = 0;
    // Option 0 holds the number of options, itself included: a count of 3 gives entries 0 to 2.
    // With no device or a failed read the list is empty.
    if (!handle_ || handle_->getValue(0, &count) != SANE_STATUS_GOOD || count < 0) count = 0;
    wire::OptionEntries entries(static_cast<std::size_t>(count));
    std::vector<SANE_Byte> value;
    for (SANE_Int i = 0; i < count; ++i) {
        auto& entry = entries[static_cast<std::size_t>(i)];
        const SANE_Option_Descriptor* d = handle_->descriptor(i);
        entry.descriptor = d;
        // Only what may be read is read, as a reader in the agent's own process would.
        bool readable = i == 0 || (d && SANE_OPTION_IS_ACTIVE(d->cap) && (d->cap & SANE_CAP_SOFT_DETECT) &&
                                   d->type != SANE_TYPE_BUTTON && d->type != SANE_TYPE_GROUP && d->size > 0);
        if (!readable) continue;
        std::size_t size = i == 0 ? sizeof(SANE_Word) : static_cast<std::size_t>(d->size);
        // One zero byte more than the option's size, so a string that fills it still ends: size 4
        // reads into 5 bytes and 4 are kept.
        value.assign(size + 1, 0);
        entry.status = handle_->getValue(i, value.data());
        if (entry.status == SANE_STATUS_GOOD) entry.value.assign(reinterpret_cast<char*>(value.data()), size);
    }
    return entries;
}

void SessionHelper::set(const std::optional<wire::Set>& request) {
    const SANE_Option_Descriptor* d = request && handle_ ? handle_->descriptor(request->index) : nullptr;
    if (!d) return answerChange(SANE_STATUS_INVAL, 0, {});
    // The backend may write as much as the option's size back; it gets that much room.
    std::vector<SANE_Byte> buffer(
        std::max<std::size_t>(request->value.size(), static_cast<std::size_t>(std::max(d->size, 0))) + 1, 0);
    // With a 3-byte value for an option of size 10, the buffer has 11 bytes and those after the
    // value stay zero.
    std::memcpy(buffer.data(), request->value.data(), request->value.size());
    SANE_Int info = 0;
    SANE_Status status =
        handle_->setValue(request->index, request->hasValue ? buffer.data() : nullptr, &info);
    // The answer returns as many bytes as the request brought, as the backend left them, since it
    // may adjust a value.
    std::size_t back = request->hasValue ? request->value.size() : 0;
    answerChange(status, info, std::string(reinterpret_cast<char*>(buffer.data()), back));
}

void SessionHelper::setAuto(const std::optional<wire::SetAuto>& request) {
    const SANE_Option_Descriptor* d = request && handle_ ? handle_->descriptor(request->index) : nullptr;
    SANE_Int info = 0;
    SANE_Status status = d ? handle_->setAuto(request->index, &info) : SANE_STATUS_INVAL;
    answerChange(status, info, {});
}

void SessionHelper::answerChange(SANE_Status status, SANE_Int info, std::string value) {
    // Setting one option can change others, so each answer carries the whole list, read again
    // after the change.
    send(wire::encode(wire::SetDone{static_cast<std::int32_t>(status), info, std::move(value), options()}));
}

void SessionHelper::parameters() {
    wire::ParametersDone done;
    done.status = handle_ ? handle_->parameters(done.parameters) : SANE_STATUS_INVAL;
    send(wire::encode(done));
}

void SessionHelper::scan(const std::optional<wire::Scan>& scan) {
    if (!scan || !handle_) {
        send(wire::encode(wire::ScanDone{sane::errorFrom(SANE_STATUS_INVAL)}));
        return;
    }
    SaneScan::Request request;
    request.feeder = scan->feeder;
    request.preview = scan->preview;
    request.bandBytes = static_cast<std::size_t>(scan->bandBytes);
    request.cancelled = [this] { return cancelled_.load(); };
    request.starting = [this] { send(wire::encode(wire::Starting{})); };
    request.buffer = [this](std::size_t bytes) { return slots_.buffer(bytes); };
    // The frame is made here, on the device thread: what sends it may run on the watching thread
    // while the backend is stuck, and then allocates nothing.
    request.band = [this](BandData&& band, const std::uint8_t*) -> std::function<void()> {
        auto slot = static_cast<std::uint32_t>(slots_.current());
        return [this, frame = wire::encode(wire::Band{std::move(band), slot})] {
            // Handed over before the frame leaves: once the agent has it, a release may reach the
            // reader thread at any moment.
            slots_.handOver();
            send(frame);
        };
    };
    request.ending = [this](const OptionalError& ending) { send(wire::encode(wire::ScanEnding{ending})); };
    send(wire::encode(wire::ScanDone{SaneScan::run(*handle_, request)}));
}

} // namespace mscan
