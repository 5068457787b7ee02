#pragma once
// The session helper: one open SANE device for the agent, with only that device's backend loaded in
// this process. One thread (the one that calls run()) owns the device and carries out the agent's
// requests one at a time; a reading thread of its own takes what the agent sends, so that a cancel
// or a released band slot reaches a scan that is under way. The process ends when the agent closes
// the session or goes away, even while the backend hangs.

#include "scanner/backend_loader/backend_library.h"
#include "scanner/sane_common/session_protocol.h"
#include "scanner/session_helper/helper_slots.h"
#include "scanner/session_helper/request_queue.h"

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

namespace mscan {

class SessionHelper {
public:
    // Talks to the agent over `channel`, a socket both ways.
    SessionHelper(int channel, BackendLibrary& backend);
    // Stops the reading thread and waits for it (the process normally ends before).
    ~SessionHelper();
    SessionHelper(const SessionHelper&) = delete;
    SessionHelper& operator=(const SessionHelper&) = delete;

    // Carries out the agent's requests until it closes the session; the process then ends.
    [[noreturn]] void run();

private:
    // The reading thread: a cancel and a released slot take effect at once, the rest waits for the
    // device thread. At the end of the stream the agent is gone (or has ended the session by force):
    // the process ends at once, whatever the backend is doing.
    void readAgent();
    void take(SessionProtocol::Frame&& frame, int& passed);
    void carryOut(const SessionProtocol::Frame& frame);

    void open(const std::optional<SessionProtocol::Open>& request);
    // Every option's descriptor and value, as an option list holds them.
    SessionProtocol::OptionEntries options();
    void set(const std::optional<SessionProtocol::Set>& request);
    void setAuto(const std::optional<SessionProtocol::SetAuto>& request);
    void answerChange(SANE_Status status, SANE_Int info, std::string value);
    void parameters();
    void scan(const std::optional<SessionProtocol::Scan>& request);
    // Sends one frame; the process ends when the agent is gone.
    void send(std::string_view frame);

    const int channel_;
    BackendLibrary& backend_;
    std::unique_ptr<sane::ScanHandle> handle_;
    HelperSlots slots_;
    RequestQueue requests_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

} // namespace mscan
