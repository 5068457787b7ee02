#include "platform/instances.h"

#include "base/unique_fd.h"
#include "platform/session_bus.h"

#include <QStringList>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mscan {

namespace {

// RequestName flags: 0 allows neither replacement nor refusal, so a second owner queues.
constexpr unsigned queueForName = 0;
constexpr unsigned primaryOwner = 1;
constexpr unsigned inQueue = 2;
constexpr unsigned alreadyOwner = 4;

} // namespace

Instances::Instances(std::string bundleId) : bundleId_(std::move(bundleId)) {}

bool Instances::join() {
    auto reply = sessionBus::callDaemon(QStringLiteral("RequestName"), {QString::fromStdString(bundleId_),
                                                                        QVariant::fromValue(queueForName)});
    if (!reply || reply->isEmpty()) return false;
    unsigned answer = reply->first().toUInt();
    joined_ = answer == primaryOwner || answer == inQueue || answer == alreadyOwner;
    return joined_;
}

std::vector<Instance> Instances::running() const {
    std::vector<Instance> found;
    // A name nobody holds is an error reply: then nothing runs.
    auto owners =
        sessionBus::callDaemon(QStringLiteral("ListQueuedOwners"), {QString::fromStdString(bundleId_)});
    if (!owners || owners->isEmpty()) return found;
    for (const QString& name : owners->first().toStringList()) {
        auto pid = sessionBus::callDaemon(QStringLiteral("GetConnectionUnixProcessID"), {name});
        // An owner that has just left has no process id any more.
        if (!pid || pid->isEmpty()) continue;
        found.push_back({name.toStdString(), static_cast<pid_t>(pid->first().toUInt())});
    }
    return found;
}

std::vector<Instance> Instances::others() const {
    std::vector<Instance> found = running();
    std::erase_if(found, [me = getpid()](const Instance& instance) { return instance.pid == me; });
    return found;
}

std::optional<Instance> Instances::ahead() const {
    pid_t me = getpid();
    for (const Instance& instance : running()) {
        if (instance.pid == me) {
            if (joined_) return std::nullopt; // everyone after this process started later
            continue;
        }
        return instance;
    }
    return std::nullopt;
}

bool Instances::forceEnd(const Instance& instance, std::chrono::milliseconds wait) {
    // kill() with 0 or -1 would signal a process group or every process of the user.
    if (instance.pid <= 1 || instance.pid == getpid()) return false;
    // Through a process descriptor the signal reaches the process that was listed, even if its
    // pid has been reused since, and the descriptor tells when it has ended.
    UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, instance.pid, 0)));
    if (!process) return errno == ENOSYS && kill(instance.pid, SIGKILL) == 0;
    if (syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) return false;
    pollfd ended{process.get(), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int n = poll(&ended, 1, static_cast<int>(left.count()));
        if (n != -1 || errno != EINTR) break;
    }
    return true;
}

} // namespace mscan
