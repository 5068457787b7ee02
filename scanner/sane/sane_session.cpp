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

namespace {

// What a scan's helper is doing, for the log.
constexpr const char* starting = "старта";
constexpr const char* reading = "четенето";
constexpr const char* stopping = "спирането";
constexpr const char* setting = "настройката";

} // namespace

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
    bool sent =
        wire::send(child_.channel(), wire::encode(wire::Hello{slotCount, slotBytes}), slots_->memory());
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
    for (std::uint32_t slot : slots_->takeReturned())
        sendFrame(wire::encode(wire::Release{slot}));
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
    StageWatchdog watchdog(stage, limit);
    wire::Frame reply;
    switch (readFrame(watchdog.deadline(), reply)) {
    case Read::timedOut:
        endForTime(watchdog);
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

template <class Answer>
std::optional<Answer> SaneSession::ask(const std::string& frame, std::chrono::milliseconds limit,
                                       const char* stage) {
    auto reply = exchange(frame, Answer::kind, limit, stage);
    if (!reply) return std::nullopt;
    auto answer = wire::decode<Answer>(*reply);
    if (!answer) endFor(Fault::Kind::brokeProtocol, stage, {});
    return answer;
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
    auto opened = ask<wire::Opened>(wire::encode(wire::Open{device}), limits_.open, "отварянето");
    if (!opened) return SANE_STATUS_IO_ERROR;
    failure = std::move(opened->failure);
    picture_.reset();
    return static_cast<SANE_Status>(opened->status);
}

void SaneSession::refresh() {
    picture_.reset();
}

const SaneSession::Picture* SaneSession::picture() const {
    if (picture_) return picture_.get();
    // Reading an option is, seen from outside, a read; it takes an exchange with the helper.
    auto* self = const_cast<SaneSession*>(this);
    auto list = self->ask<wire::OptionList>(wire::encode(wire::Options{}), limits_.call, setting);
    if (!list) return nullptr;
    self->takePicture(list->options);
    return picture_.get();
}

void SaneSession::takePicture(wire::OptionEntries& options) {
    auto fresh = std::make_unique<Picture>();
    for (auto& option : options) {
        const wire::Descriptor* kept = nullptr;
        // A descriptor that has not changed keeps its address, as SANE's own would.
        for (auto it = descriptors_.rbegin(); option.received && it != descriptors_.rend(); ++it) {
            if ((*it)->wire == option.received->wire) {
                kept = it->get();
                break;
            }
        }
        if (option.received && !kept) {
            descriptors_.push_back(std::move(option.received));
            kept = descriptors_.back().get();
        }
        fresh->descriptors.push_back(kept);
        fresh->values.push_back({static_cast<SANE_Status>(option.status), std::move(option.value)});
    }
    picture_ = std::move(fresh);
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
    wire::Set set{index, value != nullptr, value ? std::string(static_cast<const char*>(value), size) : ""};
    return change(wire::encode(set), value, size, info);
}

SANE_Status SaneSession::setAuto(int index, SANE_Int* info) {
    return change(wire::encode(wire::SetAuto{index}), nullptr, 0, info);
}

SANE_Status SaneSession::change(const std::string& frame, void* value, std::size_t size, SANE_Int* info) {
    picture_.reset();
    auto done = ask<wire::SetDone>(frame, limits_.call, setting);
    if (!done) return SANE_STATUS_IO_ERROR;
    if (done->value.size() > size) {
        endFor(Fault::Kind::brokeProtocol, setting, {});
        return SANE_STATUS_IO_ERROR;
    }
    // The options as the change left them came with the answer: no exchange of their own.
    takePicture(done->options);
    // The backend may have written the value it took (rounded, clipped) back into the buffer.
    if (value && !done->value.empty()) std::memcpy(value, done->value.data(), done->value.size());
    if (info) *info = done->info;
    return static_cast<SANE_Status>(done->status);
}

SANE_Status SaneSession::parameters(SANE_Parameters& params) const {
    auto* self = const_cast<SaneSession*>(this);
    auto done = self->ask<wire::ParametersDone>(wire::encode(wire::Parameters{}), limits_.call, setting);
    if (!done) return SANE_STATUS_IO_ERROR;
    params = done->parameters;
    return static_cast<SANE_Status>(done->status);
}

// One scan under way: what it was asked, the limit of its stage, and what the device said of its end.
struct SaneSession::ScanRun {
    const ScanRequest& request;
    StageWatchdog watchdog;
    bool cancelSent = false;
    // What the device said of the scan's end, told before it is stopped: kept should the stop
    // hang and the helper have to be ended.
    OptionalError told;

    bool cancelled() const { return request.cancelled && request.cancelled(); }
};

OptionalError SaneSession::scan(const ScanRequest& request) {
    if (gone_) return goneError();
    picture_.reset();
    sendReleases(); // what the last scan's bands still held
    if (!sendFrame(wire::encode(wire::Scan{request.feeder, request.preview, request.bandBytes}))) {
        noteGone(starting);
        return goneError();
    }
    ScanRun run{request, StageWatchdog(starting, limits_.start), false, std::nullopt};
    for (;;) {
        if (auto outcome = scanStep(run)) return *outcome;
    }
}

std::optional<OptionalError> SaneSession::scanStep(ScanRun& run) {
    if (!run.cancelSent && run.cancelled()) {
        sendFrame(wire::encode(wire::Cancel{}));
        run.cancelSent = true;
        run.watchdog.arm(stopping, limits_.cancel);
    }
    // An end the device itself reported outlives the helper's end; otherwise the loss is the error.
    auto lostWith = [&] { return run.told ? *run.told : goneError(); };
    wire::Frame frame;
    Read got = readFrame(run.watchdog.until(cancelTick), frame);
    if (got == Read::gone) {
        noteGone(run.watchdog.stage());
        return lostWith();
    }
    if (got == Read::timedOut) {
        if (!run.watchdog.expired()) return std::nullopt;
        endForTime(run.watchdog);
        return lostWith();
    }
    switch (frame.kind) {
    case Kind::starting:
        if (!run.cancelSent) run.watchdog.arm(starting, limits_.start);
        return std::nullopt;
    case Kind::band:
        if (auto band = wire::decode<wire::Band>(frame)) return takeBand(run, *band);
        break;
    case Kind::scanEnding:
    case Kind::scanDone:
        return takeEnd(run, frame);
    default:
        break;
    }
    endFor(Fault::Kind::brokeProtocol, run.watchdog.stage(), {});
    return goneError();
}

std::optional<OptionalError> SaneSession::takeBand(ScanRun& run, wire::Band& message) {
    BandData& band = message.band;
    auto bytes = static_cast<std::uint64_t>(band.dataNumRows) * static_cast<std::uint64_t>(band.bytesPerRow);
    // A slot is the agent's from its band on until it gives it back.
    if (message.slot < slotCount && band.bytesPerRow > 0 && bytes <= slotBytes)
        band.dataKeeper = slots_->lend(message.slot, band.dataView, static_cast<std::size_t>(bytes));
    if (!band.dataKeeper) {
        endFor(Fault::Kind::brokeProtocol, run.watchdog.stage(), {});
        return goneError();
    }
    if (run.cancelSent) return std::nullopt; // the rows are not wanted: the slot goes back with the band
    if (!band.pageFits()) {
        // Before the agent takes any memory for it: a page announced too large, or one of
        // unknown height that never ends.
        endFor(Fault::Kind::pageTooLarge, run.watchdog.stage(), {});
        return goneError();
    }
    if (run.request.room) {
        while (!run.request.room(cancelTick) && !run.cancelled())
            sendReleases();
    }
    run.request.deliver(std::move(band));
    // With every slot lent the helper cannot read on: that wait is the agent's, not the
    // scanner's, so the time a band may take starts once a slot is back.
    while (slots_->allLent() && !run.cancelled()) {
        slots_->awaitReturn(cancelTick);
        sendReleases();
    }
    run.watchdog.arm(reading, limits_.band);
    return std::nullopt;
}

std::optional<OptionalError> SaneSession::takeEnd(ScanRun& run, const wire::Frame& frame) {
    auto ending = wire::decode<wire::ScanEnding>(frame);
    auto done = wire::decode<wire::ScanDone>(frame);
    if (!ending && !done) {
        endFor(Fault::Kind::brokeProtocol, run.watchdog.stage(), {});
        return goneError();
    }
    if (done) return std::move(done->outcome);
    // A fault of the device stays what the scan says; a cancel it was asked for does not
    // outweigh a stop that then hung.
    const OptionalError& outcome = ending->outcome;
    if (outcome && outcome->code != DeviceError::Code::cancelled) run.told = outcome;
    run.watchdog.arm(stopping, limits_.cancel);
    return std::nullopt;
}

void SaneSession::close() {
    if (gone_) return;
    if (!ask<wire::Closed>(wire::encode(wire::Close{}), limits_.cancel, "затварянето")) return;
    // It ends by itself right after its answer; that end is no fault.
    {
        std::lock_guard lock(childMutex_);
        aborted_ = true;
    }
    reap(Clock::now() + limits_.cancel);
}

} // namespace mscan
