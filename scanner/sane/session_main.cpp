// The session helper: one open SANE device for the agent, in a process of its own, with only that
// device's backend loaded, so that a backend that hangs, crashes or deadlocks costs the agent one
// scan and never the agent itself.
//
//   merivantis-scan-session <backend>
//
// Talks to the agent over its standard input, a socket both ways (session_protocol.h). One thread
// owns the device and carries out the agent's requests one at a time; another reads what the agent
// sends, so that a cancel or a released band slot reaches a scan that is under way. Ends when the
// agent closes the session or goes away, even while the backend hangs.

#include "scanner/sane/backend_library.h"
#include "scanner/sane/sane_api.h"
#include "scanner/sane/sane_scan.h"
#include "scanner/sane/session_protocol.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace mscan;
namespace wire = mscan::SessionProtocol;
using wire::Kind;

constexpr int channel = STDIN_FILENO;

void send(std::string_view frame) {
    if (!wire::send(channel, frame)) std::_Exit(0); // the agent is gone
}

void reply(wire::Writer& w) {
    send(w.frame());
}

// The band slots in the memory the agent shares: the scan reads rows straight into a free slot,
// and the slot is the agent's from the band's message until the agent releases it.
class Slots {
public:
    bool map(int fd, std::uint32_t count, std::uint64_t bytes) {
        void* memory = mmap(nullptr, count * bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (memory == MAP_FAILED) return false;
        std::lock_guard lock(mutex_);
        base_ = static_cast<std::uint8_t*>(memory);
        bytes_ = bytes;
        free_.assign(count, true);
        return true;
    }

    // A slot of at least `bytes`: the current one while it has not been handed over, else the
    // next free one, waiting for the agent to release one. Null when no slot is that large.
    std::uint8_t* buffer(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        if (!base_ || bytes > bytes_) return nullptr;
        if (current_ >= 0) return base_ + static_cast<std::size_t>(current_) * bytes_;
        released_.wait(lock, [&] { return std::find(free_.begin(), free_.end(), true) != free_.end(); });
        current_ = static_cast<int>(std::find(free_.begin(), free_.end(), true) - free_.begin());
        free_[static_cast<std::size_t>(current_)] = false;
        return base_ + static_cast<std::size_t>(current_) * bytes_;
    }
    // The slot that buffer() gave last, while it has not been handed over.
    int current() {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // The current slot goes to the agent with the band that lies in it.
    void handOver() {
        std::lock_guard lock(mutex_);
        current_ = -1;
    }
    void release(std::uint32_t slot) {
        {
            std::lock_guard lock(mutex_);
            if (slot < free_.size() && static_cast<int>(slot) != current_) free_[slot] = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::vector<bool> free_;
    int current_ = -1;
};

// What the agent asked, in order, for the device thread.
class Requests {
public:
    void push(wire::Frame frame) {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        arrived_.notify_one();
    }
    wire::Frame pop() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !frames_.empty(); });
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<wire::Frame> frames_;
};

Slots slots;
Requests requests;
std::atomic<bool> cancelled{false};

// Reads the agent's messages; a cancel and a released slot take effect at once, the rest waits for
// the device thread. At the end of the stream the agent is gone (or has ended the session by
// force): this process ends at once, whatever the backend is doing.
void readAgent() {
    wire::FrameBuffer buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        int passed = -1;
        long n = wire::receive(channel, chunk.data(), chunk.size(), passed);
        if (n <= 0) std::_Exit(0);
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        bool malformed = false;
        while (auto frame = buffer.next(malformed)) {
            wire::Reader r(frame->payload);
            switch (frame->kind) {
            case Kind::hello: {
                std::uint32_t count = 0;
                std::uint64_t bytes = 0;
                if (passed < 0 || !r.u32(count) || !r.u64(bytes) || !slots.map(passed, count, bytes))
                    std::_Exit(3);
                passed = -1;
                break;
            }
            case Kind::scan:
                // A cancel that follows at once must not be undone by the scan's own start, so a
                // scan's cancel flag is reset here, in the order the messages came.
                cancelled = false;
                requests.push(std::move(*frame));
                break;
            case Kind::cancel:
                cancelled = true;
                break;
            case Kind::release: {
                std::uint32_t slot = 0;
                if (r.u32(slot)) slots.release(slot);
                break;
            }
            default:
                requests.push(std::move(*frame));
                break;
            }
        }
        if (passed >= 0) close(passed);
        if (malformed) std::_Exit(3);
    }
}

class Session {
public:
    explicit Session(BackendLibrary& backend) : backend_(backend) {}

    void open(wire::Reader& r) {
        std::string device, failure;
        SANE_Status status = SANE_STATUS_INVAL;
        if (r.text(device) && !handle_) {
            handle_ = backend_.open(device, status, failure);
            if (!handle_ && status == SANE_STATUS_INVAL) {
                // Some backends open only the devices they have listed in the same process.
                std::string ignored;
                backend_.list(false, ignored);
                handle_ = backend_.open(device, status, failure);
            }
        }
        wire::Writer w(Kind::opened);
        w.i32(handle_ ? SANE_STATUS_GOOD : status).text(failure);
        reply(w);
    }

    void options() {
        wire::Writer w(Kind::optionList);
        writeOptions(w);
        reply(w);
    }

    // Every option's descriptor and value, as an optionList holds them.
    void writeOptions(wire::Writer& w) {
        SANE_Int count = 0;
        if (!handle_ || handle_->getValue(0, &count) != SANE_STATUS_GOOD || count < 0) count = 0;
        w.u32(static_cast<std::uint32_t>(count));
        std::vector<SANE_Byte> value;
        for (SANE_Int i = 0; i < count; ++i) {
            const SANE_Option_Descriptor* d = handle_->descriptor(i);
            w.u8(d ? 1 : 0);
            if (d) wire::writeDescriptor(w, *d);
            SANE_Status status = SANE_STATUS_INVAL;
            std::size_t size = 0;
            // Only what may be read is read, as a reader in the agent's own process would.
            bool readable =
                i == 0 || (d && SANE_OPTION_IS_ACTIVE(d->cap) && (d->cap & SANE_CAP_SOFT_DETECT) &&
                           d->type != SANE_TYPE_BUTTON && d->type != SANE_TYPE_GROUP && d->size > 0);
            if (readable) {
                size = i == 0 ? sizeof(SANE_Word) : static_cast<std::size_t>(d->size);
                value.assign(size + 1, 0);
                status = handle_->getValue(i, value.data());
            }
            w.i32(status);
            w.bytes(value.data(), status == SANE_STATUS_GOOD ? size : 0);
        }
    }

    void set(wire::Reader& r, bool automatic) {
        std::int32_t index = 0;
        std::uint8_t hasValue = 0;
        std::string value;
        SANE_Status status = SANE_STATUS_INVAL;
        SANE_Int info = 0;
        bool ok = r.i32(index) && (automatic || (r.u8(hasValue) && r.bytes(value)));
        const SANE_Option_Descriptor* d = ok && handle_ ? handle_->descriptor(index) : nullptr;
        std::vector<SANE_Byte> buffer;
        if (d) {
            if (automatic) {
                status = handle_->setAuto(index, &info);
            } else {
                // The backend may write as much as the option's size back; it gets that much room.
                buffer.assign(
                    std::max<std::size_t>(value.size(), static_cast<std::size_t>(std::max(d->size, 0))) + 1,
                    0);
                std::memcpy(buffer.data(), value.data(), value.size());
                status = handle_->setValue(index, hasValue ? buffer.data() : nullptr, &info);
            }
        }
        wire::Writer w(Kind::setDone);
        w.i32(status).i32(info).bytes(buffer.data(), d && hasValue ? value.size() : 0);
        writeOptions(w);
        reply(w);
    }

    void parameters() {
        SANE_Parameters p{};
        SANE_Status status = handle_ ? handle_->parameters(p) : SANE_STATUS_INVAL;
        wire::Writer w(Kind::parametersDone);
        w.i32(status)
            .i32(p.format)
            .i32(p.last_frame)
            .i32(p.bytes_per_line)
            .i32(p.pixels_per_line)
            .i32(p.lines)
            .i32(p.depth);
        reply(w);
    }

    void scan(wire::Reader& r) {
        std::uint8_t feeder = 0, preview = 0;
        std::uint64_t bandBytes = 0;
        OptionalError outcome;
        if (!r.u8(feeder) || !r.u8(preview) || !r.u64(bandBytes) || !handle_) {
            outcome = sane::errorFrom(SANE_STATUS_INVAL);
        } else {
            SaneScan::Request request;
            request.feeder = feeder != 0;
            request.preview = preview != 0;
            request.bandBytes = static_cast<std::size_t>(bandBytes);
            request.cancelled = [] { return cancelled.load(); };
            request.starting = [] {
                wire::Writer w(Kind::starting);
                reply(w);
            };
            request.buffer = [](std::size_t bytes) { return slots.buffer(bytes); };
            // The frame is made here, on the device thread: what sends it may run on the watching
            // thread while the backend is stuck, and then allocates nothing.
            request.band = [](const BandData& band, const std::uint8_t*) -> std::function<void()> {
                wire::Writer w(Kind::band);
                wire::writeBand(w, band);
                w.u32(static_cast<std::uint32_t>(slots.current()));
                return [frame = w.frame()] {
                    slots.handOver();
                    send(frame);
                };
            };
            request.ending = [](const OptionalError& ending) { tell(Kind::scanEnding, ending); };
            outcome = SaneScan::run(*handle_, request);
        }
        tell(Kind::scanDone, outcome);
    }

    static void tell(Kind kind, const OptionalError& outcome) {
        wire::Writer w(kind);
        w.u8(outcome ? 1 : 0)
            .i32(outcome ? static_cast<std::int32_t>(outcome->code) : 0)
            .text(outcome ? outcome->description : "");
        reply(w);
    }

    // The device closes (sane_cancel, sane_close) before the agent is told.
    void close() { handle_.reset(); }

private:
    BackendLibrary& backend_;
    std::unique_ptr<sane::ScanHandle> handle_;
};

} // namespace

int main(int argc, char** argv) {
    // What a backend prints is nobody's report; the agent's socket is standard input alone.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    if (argc != 2) {
        std::fputs("usage: merivantis-scan-session <backend>\n", stderr);
        return 2;
    }
    // Killed with the thread of the agent that started it, even while stopped or deadlocked.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 0;
    // A backend that crashes here is expected now and then; it leaves no core file behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    std::thread(readAgent).detach();

    BackendLibrary backend(argv[1], BackendLibrary::searchPath(std::getenv("LD_LIBRARY_PATH")));
    Session session(backend);
    for (;;) {
        auto frame = requests.pop();
        wire::Reader r(frame.payload);
        switch (frame.kind) {
        case Kind::open:
            session.open(r);
            break;
        case Kind::options:
            session.options();
            break;
        case Kind::set:
            session.set(r, false);
            break;
        case Kind::setAuto:
            session.set(r, true);
            break;
        case Kind::parameters:
            session.parameters();
            break;
        case Kind::scan:
            session.scan(r);
            break;
        case Kind::close: {
            session.close();
            wire::Writer w(Kind::closed);
            reply(w);
            // The backend's own end (sane_exit) may hang as well; the agent has what it needs.
            std::_Exit(0);
        }
        default:
            std::_Exit(3);
        }
    }
}
