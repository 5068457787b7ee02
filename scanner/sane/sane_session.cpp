#include "scanner/sane/sane_session.h"

#include "base/unique_fd.h"
#include "scanner/sane/sane_api.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mscan {

namespace wire = SessionProtocol;
using wire::Kind;
using Clock = std::chrono::steady_clock;

// What the helper last told of the device's options.
struct SaneSession::Picture {
    struct Value {
        SANE_Status status = SANE_STATUS_INVAL;
        std::string bytes;
    };
    std::vector<const SessionProtocol::Descriptor*> descriptors; // null where the backend gives none
    std::vector<Value> values;
};

std::unique_ptr<SaneSession> SaneSession::start(const std::filesystem::path& program,
                                                const std::string& backend, const SessionLimits& limits,
                                                std::string& failure) {
    if (program.empty()) {
        failure = "няма помощна програма за сесиите";
        return nullptr;
    }
    process::Options options;
    options.input = true;
    options.duplex = true;
    options.discardErrors = true; // SANE's debugging output is nobody's report
    auto child = process::Child::start(program, {backend}, options, &failure);
    if (!child) return nullptr;
    std::unique_ptr<SaneSession> session(new SaneSession(std::move(*child), limits));
    if (!session->hello(failure)) return nullptr;
    return session;
}

SaneSession::SaneSession(process::Child child, const SessionLimits& limits)
    : child_(std::move(child)), limits_(limits), pid_(child_.pid()) {}

SaneSession::~SaneSession() {
    if (!gone_) {
        abort();
        reap(std::nullopt);
    }
}

bool SaneSession::hello(std::string& failure) {
    slots_ = BandSlots::create(slotCount, slotBytes, failure);
    if (!slots_) return false;
    wire::Writer w(Kind::hello);
    w.u32(slotCount).u64(slotBytes);
    bool sent = wire::send(child_.channel(), w.frame(), slots_->memory());
    slots_->closeMemory();
    if (!sent) {
        failure = "помощната програма спря веднага";
        noteGone("старта на помощната програма");
        return false;
    }
    return true;
}

DeviceError SaneSession::goneError() const {
    if (fault_ && fault_->kind == Fault::Kind::pageTooLarge) return pageTooLargeError();
    if (fault_ && fault_->kind == Fault::Kind::timedOut)
        return {DeviceError::Code::ioError, "Скенерът спря да отговаря"};
    if (fault_) return {DeviceError::Code::ioError, "Драйверът на скенера спря неочаквано"};
    return {DeviceError::Code::ioError, "Сесията със скенера е прекъсната"};
}

bool SaneSession::sendFrame(const std::string& frame) {
    return !gone_ && wire::send(child_.channel(), frame);
}

void SaneSession::sendReleases() {
    for (std::uint32_t slot : slots_->takeReturned()) {
        wire::Writer release(Kind::release);
        release.u32(slot);
        sendFrame(release.frame());
    }
}

SaneSession::Read SaneSession::readFrame(Clock::time_point until, wire::Frame& frame) {
    char chunk[64 * 1024];
    for (;;) {
        bool malformed = false;
        if (auto next = input_.next(malformed)) {
            frame = std::move(*next);
            return Read::frame;
        }
        if (malformed) {
            endFor(Fault::Kind::brokeProtocol, "обмена", {});
            return Read::gone;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return Read::timedOut;
        pollfd p[2] = {{child_.channel(), POLLIN, 0}, {slots_->returnedEvent(), POLLIN, 0}};
        int ready = poll(p, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        if (p[1].revents & POLLIN) sendReleases();
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        int passed = -1;
        long n = wire::receive(child_.channel(), chunk, sizeof chunk, passed);
        if (passed >= 0) ::close(passed); // the helper passes nothing; nothing is kept open for it
        if (n <= 0) return Read::gone;
        input_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<wire::Frame> SaneSession::exchange(const std::string& frame, Kind answer,
                                                 std::chrono::milliseconds limit, const char* stage) {
    if (gone_) return std::nullopt;
    if (!sendFrame(frame)) {
        noteGone(stage);
        return std::nullopt;
    }
    auto deadline = Clock::now() + limit;
    wire::Frame reply;
    switch (readFrame(deadline, reply)) {
    case Read::timedOut:
        endFor(Fault::Kind::timedOut, stage, limit);
        return std::nullopt;
    case Read::gone:
        noteGone(stage);
        return std::nullopt;
    case Read::frame:
        break;
    }
    if (reply.kind != answer) {
        endFor(Fault::Kind::brokeProtocol, stage, {});
        return std::nullopt;
    }
    return reply;
}

void SaneSession::endFor(Fault::Kind kind, const char* stage, std::chrono::milliseconds limit) {
    if (gone_) return;
    {
        std::lock_guard lock(childMutex_);
        child_.kill();
    }
    reap(std::nullopt);
    fault_ = Fault{kind, stage, limit, pid_, -1};
}

void SaneSession::noteGone(const char* stage) {
    if (gone_) return;
    // Its end of the socket closes when it exits; should it linger, it is ended all the same.
    int status = reap(Clock::now() + limits_.cancel);
    bool aborted;
    {
        std::lock_guard lock(childMutex_);
        aborted = aborted_;
    }
    if (!aborted) fault_ = Fault{Fault::Kind::crashed, stage, {}, pid_, status};
}

int SaneSession::reap(std::optional<Clock::time_point> deadline) {
    if (deadline) {
        UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        pollfd p{handle.get(), POLLIN, 0};
        if (!handle || left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            std::lock_guard lock(childMutex_);
            child_.kill();
        }
    }
    // Waits without reaping, so that the process id stays this child's while abort() may still
    // kill it; then reaps under the lock.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status;
    {
        std::lock_guard lock(childMutex_);
        status = child_.wait();
    }
    gone_ = true;
    return status;
}

void SaneSession::abort() {
    std::lock_guard lock(childMutex_);
    aborted_ = true;
    child_.kill();
}

SANE_Status SaneSession::open(const std::string& device, std::string& failure) {
    wire::Writer w(Kind::open);
    w.text(device);
    auto reply = exchange(w.frame(), Kind::opened, limits_.open, "отварянето");
    if (!reply) return SANE_STATUS_IO_ERROR;
    wire::Reader r(reply->payload);
    std::int32_t status = SANE_STATUS_IO_ERROR;
    if (!r.i32(status) || !r.text(failure)) {
        endFor(Fault::Kind::brokeProtocol, "отварянето", {});
        return SANE_STATUS_IO_ERROR;
    }
    picture_.reset();
    return static_cast<SANE_Status>(status);
}

void SaneSession::refresh() {
    picture_.reset();
}

const SaneSession::Picture* SaneSession::picture() const {
    if (picture_) return picture_.get();
    // Reading an option is, seen from outside, a read; it takes an exchange with the helper.
    auto* self = const_cast<SaneSession*>(this);
    wire::Writer w(Kind::options);
    auto reply = self->exchange(w.frame(), Kind::optionList, limits_.call, "настройката");
    if (!reply) return nullptr;
    wire::Reader r(reply->payload);
    if (!self->takePicture(r)) return nullptr;
    return picture_.get();
}

bool SaneSession::takePicture(wire::Reader& r) {
    std::uint32_t count = 0;
    auto fresh = std::make_unique<Picture>();
    bool ok = r.u32(count) && count < 100000;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        std::uint8_t has = 0;
        ok = r.u8(has);
        const wire::Descriptor* kept = nullptr;
        if (ok && has) {
            auto descriptor = std::make_unique<wire::Descriptor>();
            ok = wire::readDescriptor(r, *descriptor);
            // A descriptor that has not changed keeps its address, as SANE's own would.
            for (auto it = descriptors_.rbegin(); ok && it != descriptors_.rend(); ++it) {
                if ((*it)->wire == descriptor->wire) {
                    kept = it->get();
                    break;
                }
            }
            if (ok && !kept) {
                descriptors_.push_back(std::move(descriptor));
                kept = descriptors_.back().get();
            }
        }
        Picture::Value value;
        std::int32_t status = 0;
        ok = ok && r.i32(status) && r.bytes(value.bytes);
        value.status = static_cast<SANE_Status>(status);
        fresh->descriptors.push_back(kept);
        fresh->values.push_back(std::move(value));
    }
    if (!ok || !r.atEnd()) {
        endFor(Fault::Kind::brokeProtocol, "настройката", {});
        return false;
    }
    picture_ = std::move(fresh);
    return true;
}

const SANE_Option_Descriptor* SaneSession::descriptor(int index) const {
    const Picture* p = picture();
    if (!p || index < 0 || static_cast<std::size_t>(index) >= p->descriptors.size()) return nullptr;
    const auto* d = p->descriptors[static_cast<std::size_t>(index)];
    return d ? &d->d : nullptr;
}

SANE_Status SaneSession::getValue(int index, void* value) const {
    const Picture* p = picture();
    if (!p) return SANE_STATUS_IO_ERROR;
    if (index < 0 || static_cast<std::size_t>(index) >= p->values.size()) return SANE_STATUS_INVAL;
    const auto& v = p->values[static_cast<std::size_t>(index)];
    if (v.status == SANE_STATUS_GOOD) std::memcpy(value, v.bytes.data(), v.bytes.size());
    return v.status;
}

SANE_Status SaneSession::setValue(int index, void* value, SANE_Int* info) {
    const SANE_Option_Descriptor* d = descriptor(index);
    if (!d) return alive() ? SANE_STATUS_INVAL : SANE_STATUS_IO_ERROR;
    std::size_t size = value && d->type != SANE_TYPE_BUTTON ? static_cast<std::size_t>(d->size) : 0;
    wire::Writer w(Kind::set);
    w.i32(index).u8(value ? 1 : 0).bytes(value, size);
    return change(w.frame(), value, size, info);
}

SANE_Status SaneSession::setAuto(int index, SANE_Int* info) {
    wire::Writer w(Kind::setAuto);
    w.i32(index);
    return change(w.frame(), nullptr, 0, info);
}

SANE_Status SaneSession::change(const std::string& frame, void* value, std::size_t size, SANE_Int* info) {
    picture_.reset();
    auto reply = exchange(frame, Kind::setDone, limits_.call, "настройката");
    if (!reply) return SANE_STATUS_IO_ERROR;
    wire::Reader r(reply->payload);
    std::int32_t status = 0, flags = 0;
    std::string back;
    if (!r.i32(status) || !r.i32(flags) || !r.bytes(back) || back.size() > size) {
        endFor(Fault::Kind::brokeProtocol, "настройката", {});
        return SANE_STATUS_IO_ERROR;
    }
    // The options as the change left them came with the answer: no exchange of their own.
    if (!takePicture(r)) return SANE_STATUS_IO_ERROR;
    // The backend may have written the value it took (rounded, clipped) back into the buffer.
    if (value && !back.empty()) std::memcpy(value, back.data(), back.size());
    if (info) *info = flags;
    return static_cast<SANE_Status>(status);
}

SANE_Status SaneSession::parameters(SANE_Parameters& params) const {
    auto* self = const_cast<SaneSession*>(this);
    wire::Writer w(Kind::parameters);
    auto reply = self->exchange(w.frame(), Kind::parametersDone, limits_.call, "настройката");
    if (!reply) return SANE_STATUS_IO_ERROR;
    wire::Reader r(reply->payload);
    std::int32_t status = 0, format = 0, last = 0;
    if (!r.i32(status) || !r.i32(format) || !r.i32(last) || !r.i32(params.bytes_per_line) ||
        !r.i32(params.pixels_per_line) || !r.i32(params.lines) || !r.i32(params.depth)) {
        self->endFor(Fault::Kind::brokeProtocol, "настройката", {});
        return SANE_STATUS_IO_ERROR;
    }
    params.format = static_cast<SANE_Frame>(format);
    params.last_frame = last;
    return static_cast<SANE_Status>(status);
}

OptionalError SaneSession::scan(const ScanRequest& request) {
    if (gone_) return goneError();
    picture_.reset();
    sendReleases(); // what the last scan's bands still held
    wire::Writer w(Kind::scan);
    w.u8(request.feeder ? 1 : 0).u8(request.preview ? 1 : 0).u64(request.bandBytes);
    if (!sendFrame(w.frame())) {
        noteGone("старта");
        return goneError();
    }
    const char* stage = "старта";
    auto limit = limits_.start;
    auto deadline = Clock::now() + limit;
    bool cancelSent = false;
    // What the device said of the scan's end, told before it is stopped: kept should the stop
    // hang and the helper have to be ended.
    OptionalError told;
    // An end the device itself reported outlives the helper's end; otherwise the loss is the error.
    auto lostWith = [&] { return told ? *told : goneError(); };
    for (;;) {
        if (!cancelSent && request.cancelled && request.cancelled()) {
            wire::Writer cancel(Kind::cancel);
            sendFrame(cancel.frame());
            cancelSent = true;
            stage = "спирането";
            limit = limits_.cancel;
            deadline = Clock::now() + limit;
        }
        wire::Frame frame;
        auto until = std::min(deadline, Clock::now() + cancelTick);
        Read got = readFrame(until, frame);
        if (got == Read::gone) {
            noteGone(stage);
            return lostWith();
        }
        if (got == Read::timedOut) {
            if (Clock::now() < deadline) continue;
            endFor(Fault::Kind::timedOut, stage, limit);
            return lostWith();
        }
        wire::Reader r(frame.payload);
        switch (frame.kind) {
        case Kind::starting:
            if (!cancelSent) {
                stage = "старта";
                limit = limits_.start;
                deadline = Clock::now() + limit;
            }
            break;
        case Kind::band: {
            BandData band;
            std::uint32_t slot = 0;
            if (!wire::readBand(r, band) || !r.u32(slot) || slot >= slotCount || band.bytesPerRow <= 0 ||
                static_cast<std::uint64_t>(band.dataNumRows) * static_cast<std::uint64_t>(band.bytesPerRow) >
                    slotBytes) {
                endFor(Fault::Kind::brokeProtocol, stage, {});
                return goneError();
            }
            band.dataKeeper = slots_->lend(slot, band.dataView,
                                           static_cast<std::size_t>(band.dataNumRows * band.bytesPerRow));
            // A slot is the agent's from its band on until it gives it back.
            if (!band.dataKeeper) {
                endFor(Fault::Kind::brokeProtocol, stage, {});
                return goneError();
            }
            if (cancelSent) break; // the rows are not wanted: the slot goes back with the band
            if (!band.pageFits()) {
                // Before the agent takes any memory for it: a page announced too large, or one of
                // unknown height that never ends.
                endFor(Fault::Kind::pageTooLarge, stage, {});
                return goneError();
            }
            if (request.room) {
                while (!request.room(cancelTick) && !(request.cancelled && request.cancelled()))
                    sendReleases();
            }
            request.deliver(std::move(band));
            // With every slot lent the helper cannot read on: that wait is the agent's, not the
            // scanner's, so the time a band may take starts once a slot is back.
            while (slots_->allLent() && !(request.cancelled && request.cancelled())) {
                slots_->awaitReturn(cancelTick);
                sendReleases();
            }
            stage = "четенето";
            limit = limits_.band;
            deadline = Clock::now() + limit;
            break;
        }
        case Kind::scanEnding:
        case Kind::scanDone: {
            std::uint8_t failed = 0;
            std::int32_t code = 0;
            std::string description;
            if (!r.u8(failed) || !r.i32(code) || !r.text(description) || code < 0 ||
                code > static_cast<std::int32_t>(DeviceError::Code::notOpen)) {
                endFor(Fault::Kind::brokeProtocol, stage, {});
                return goneError();
            }
            OptionalError outcome;
            if (failed) outcome = DeviceError{static_cast<DeviceError::Code>(code), description};
            if (frame.kind == Kind::scanDone) return outcome;
            // A fault of the device stays what the scan says; a cancel it was asked for does not
            // outweigh a stop that then hung.
            if (outcome && outcome->code != DeviceError::Code::cancelled) told = outcome;
            stage = "спирането";
            limit = limits_.cancel;
            deadline = Clock::now() + limit;
            break;
        }
        default:
            endFor(Fault::Kind::brokeProtocol, stage, {});
            return goneError();
        }
    }
}

void SaneSession::close() {
    if (gone_) return;
    wire::Writer w(Kind::close);
    if (!exchange(w.frame(), Kind::closed, limits_.cancel, "затварянето")) return;
    // It ends by itself right after its answer; that end is no fault.
    {
        std::lock_guard lock(childMutex_);
        aborted_ = true;
    }
    reap(Clock::now() + limits_.cancel);
}

} // namespace mscan
