#include "platform/instances.h"

#include "platform/session_bus.h"

#include <QStringList>
#include <csignal>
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

bool Instances::forceEnd(const Instance& instance) {
    // kill() with 0 or -1 would signal a process group or every process of the user.
    if (instance.pid <= 1 || instance.pid == getpid()) return false;
    return kill(instance.pid, SIGKILL) == 0;
}

} // namespace mscan
