/*
 * Drives a child process that lists devices backend by backend over its input and output. `list`
 * writes one request line, then reads report lines until an end report, a timeout or the end of
 * the pipe. Devices gather in `current` and reach the callback only when their backend reports
 * done, so a partial listing is never handed over.
 */
#include "scanner/sane/probe_helper.h"

#include "scanner/sane_common/probe_protocol.h"

#include <optional>

namespace mscan {

std::unique_ptr<ProbeHelper> ProbeHelper::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& backends) {
    process::Options options;
    options.input = true;
    options.discardErrors = true; // SANE's debugging output is nobody's report
    auto child = process::Child::start(program, backends, options);
    if (!child) return nullptr;
    return std::unique_ptr<ProbeHelper>(new ProbeHelper(std::move(*child)));
}

// `reader_` borrows the child's output descriptor, so `child_` must stay declared before it.
ProbeHelper::ProbeHelper(process::Child child)
    : child_(std::move(child)), reader_(child_.output(), ProbeProtocol::maxLine) {}

ProbeHelper::~ProbeHelper() = default; // the child goes with its owner

ProbeHelper::Outcome ProbeHelper::list(bool localOnly, Limits limits,
                                       const std::function<void(BackendListing)>& listed) {
    using Clock = LineReader::Clock;
    Outcome outcome;
    std::string request(localOnly ? ProbeProtocol::localRequest : ProbeProtocol::listRequest);
    if (!child_.send(request + "\n")) return outcome;

    auto deadline = Clock::now() + limits.start;
    std::optional<BackendListing> current;
    std::string line;
    while (reader_.next(line, deadline) == LineReader::Status::line) {
        auto report = ProbeProtocol::parse(line);
        // An unreadable line is skipped without extending the deadline, so stray output cannot
        // keep a stuck backend alive.
        if (!report) continue;
        switch (report->kind) {
        case ProbeProtocol::Report::Kind::backend:
            current = BackendListing{report->text, {}, localOnly};
            outcome.begun.push_back(report->text);
            deadline = Clock::now() + limits.each;
            break;
        case ProbeProtocol::Report::Kind::device:
            if (current) current->devices.push_back(std::move(report->device));
            break;
        case ProbeProtocol::Report::Kind::done:
            if (current) listed(std::move(*current));
            current.reset();
            // Set after the callback returns, so the time spent there is not charged to the next
            // backend.
            deadline = Clock::now() + limits.each;
            break;
        case ProbeProtocol::Report::Kind::failed:
            // Its devices stay as they were: a backend that cannot list now has not lost them.
            current.reset();
            deadline = Clock::now() + limits.each;
            break;
        case ProbeProtocol::Report::Kind::end:
            // An end report while a backend is still open does not count as complete.
            outcome.complete = !current;
            return outcome;
        }
    }
    // Reached on a timeout or a closed pipe; a backend still open here is the one that was being
    // listed.
    if (current) outcome.unfinished = current->backend;
    return outcome;
}

} // namespace mscan
