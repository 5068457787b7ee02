#pragma once
// The agent's side of one device's session helper. The device's options read as a sane::Handle
// (from a picture of every option taken in one exchange, retaken after every change), its scans
// arrive as bands whose rows come through memory shared with the helper, and every exchange has a
// watchdog: a helper that shows no progress within its limit is ended (SIGKILL), as is one that
// breaks the protocol, and one that dies is noticed. From then on every call fails at once and
// fault() says what happened. Used on one thread (the device's session thread); abort() from any.

#include "base/process.h"
#include "scanner/device/band_data.h"
#include "scanner/sane/band_slots.h"
#include "scanner/sane/sane_settings.h"
#include "scanner/sane/stage_watchdog.h"
#include "scanner/sane_common/sane_handle.h"
#include "scanner/sane_common/session_protocol.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

class SaneSession final : public sane::Handle {
public:
    // Band slots in the shared memory: a band's rows lie in one slot until the agent is done with
    // them (they are in their page), so there are enough for the helper to read on while the main
    // thread falls a few bands behind.
    static constexpr std::uint32_t slotCount = 16;
    // Untouched memory costs nothing, so a slot is larger than any real band needs (a row of a page
    // a metre wide at 1200 dpi in 16-bit colour fits 70 times).
    static constexpr std::uint64_t slotBytes = 4 * 1024 * 1024;
    // How often a wait looks whether its scan has been cancelled.
    static constexpr std::chrono::milliseconds cancelTick{20};

    // Why the helper was ended, for the log.
    struct Fault {
        // pageTooLarge: a band would take its page past maxPageBytes, as announced or with its rows.
        enum class Kind { timedOut, crashed, brokeProtocol, pageTooLarge };
        Kind kind = Kind::crashed;
        std::string stage; // what it was doing: "отварянето", "старта", "четенето"...
        std::chrono::milliseconds limit{0}; // the limit it ran past (timedOut)
        int pid = 0;
        int exitStatus = -1; // crashed: the exit code, 128 + the signal number for a signal
    };

    // Starts the helper `program` for `backend`; none, with the reason in `failure`, when it cannot.
    static std::unique_ptr<SaneSession> start(const std::filesystem::path& program,
                                              const std::string& backend, const SessionLimits& limits,
                                              std::string& failure);
    // Ends the helper (SIGKILL) if it still runs, and reaps it.
    ~SaneSession() override;
    SaneSession(const SaneSession&) = delete;
    SaneSession& operator=(const SaneSession&) = delete;

    // Opens `device`, the backend's own name for it; `failure` says why when the backend could not
    // be loaded at all.
    SANE_Status open(const std::string& device, std::string& failure);

    // --- sane::Handle: reads come from the picture, which the first read after a change retakes ---
    const SANE_Option_Descriptor* descriptor(int index) const override;
    SANE_Status getValue(int index, void* value) const override;
    SANE_Status setValue(int index, void* value, SANE_Int* info) override;
    SANE_Status setAuto(int index, SANE_Int* info) override;
    SANE_Status parameters(SANE_Parameters& params) const override;
    // The next read asks the helper afresh (a device may change values itself: a paper sensor).
    void refresh();

    struct ScanRequest {
        bool feeder = false;
        bool preview = false;
        std::size_t bandBytes = 256 * 1024;
        std::function<bool()> cancelled; // looked at every cancelTick; true: the helper is told to stop
        // Takes each band; its rows stay in the helper's slot (dataView) until the band's last copy
        // ends. (Not "emit": Qt takes that word.)
        std::function<void(BandData&&)> deliver;
        // Waits at most the time given for room to take more rows in; true when there is. Until
        // there is, the helper's slot is not given back, so the scanner waits.
        std::function<bool(std::chrono::milliseconds)> room;
    };
    // Runs one scan in the helper; none when every page was delivered (as SaneScan::run). Bands that
    // arrive after a cancel are dropped. A band whose page passes maxPageBytes is not delivered: the
    // helper is ended, as one that stops answering is, and the scan ends with pageTooLargeError().
    OptionalError scan(const ScanRequest& request);

    // Asks the helper to close the device and end; ends it by force after the cancel limit.
    void close();
    // Any thread: ends the helper at once; the exchange under way fails. Not a fault.
    void abort();

    bool alive() const { return !gone_; }
    const std::optional<Fault>& fault() const { return fault_; }
    // The error a device reports once its helper is gone.
    DeviceError goneError() const;

private:
    struct Picture;
    struct ScanRun;
    enum class Read { frame, timedOut, gone };

    SaneSession(process::Child child, const SessionLimits& limits);
    bool hello(std::string& failure);
    // Sends `frame` and waits for the answer of kind `answer`; none when the helper is gone (it has
    // been ended and fault_ set, unless it was aborted).
    std::optional<SessionProtocol::Frame> exchange(const std::string& frame, SessionProtocol::Kind answer,
                                                   std::chrono::milliseconds limit, const char* stage);
    // The same, with the answer decoded; one that is malformed ends the helper for breaking the
    // protocol.
    template <class Answer>
    std::optional<Answer> ask(const std::string& frame, std::chrono::milliseconds limit, const char* stage);
    bool sendFrame(const std::string& frame);
    // Gives the helper back the slots whose bands are done with.
    void sendReleases();
    // The next frame from the helper, waiting until `until` at most.
    Read readFrame(std::chrono::steady_clock::time_point until, SessionProtocol::Frame& frame);
    const Picture* picture() const;
    // Takes the options of an option list as the picture.
    void takePicture(SessionProtocol::OptionEntries& options);
    // Sends a change of an option and takes its answer: the status, SANE's info flags, and the
    // value as the backend left it (at most `size` bytes, written to `value`).
    SANE_Status change(const std::string& frame, void* value, std::size_t size, SANE_Int* info);
    // One message of a running scan; the scan's outcome once it has ended.
    std::optional<OptionalError> scanStep(ScanRun& run);
    std::optional<OptionalError> takeBand(ScanRun& run, SessionProtocol::Band& message);
    std::optional<OptionalError> takeEnd(ScanRun& run, const SessionProtocol::Frame& frame);
    // The helper has stopped answering: it is ended and the fault noted.
    void endFor(Fault::Kind kind, const char* stage, std::chrono::milliseconds limit);
    // The helper ran past its stage's limit.
    void endForTime(const StageWatchdog& watchdog) {
        endFor(Fault::Kind::timedOut, watchdog.stage(), watchdog.limit());
    }
    // The helper has gone (its end of the socket closed): reaped, and a crash noted unless aborted.
    void noteGone(const char* stage);
    // Reaps the helper, ending it first if it has not ended by `deadline`; its exit status.
    int reap(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Shared by the session thread and abort(): a reaped child's process id may already be another
    // process's, so killing and reaping never overlap.
    std::mutex childMutex_;
    process::Child child_;
    bool aborted_ = false;

    SessionLimits limits_;
    int pid_ = 0;
    bool gone_ = false;
    std::optional<Fault> fault_;
    SessionProtocol::FrameBuffer input_;
    std::shared_ptr<BandSlots> slots_;

    mutable std::unique_ptr<Picture> picture_;
    // Every descriptor handed out, kept until the session ends: SANE's callers may hold them as long.
    mutable std::vector<std::unique_ptr<SessionProtocol::Descriptor>> descriptors_;
};

} // namespace mscan
