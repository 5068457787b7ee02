#pragma once
// The computer is about to shut down or restart: logind's PrepareForShutdown(true) on the system
// bus. Only the owner of logind's bus name is listened to, so no other program of the computer
// can end this one by sending the same signal. Without a system bus nothing is watched.

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace mscan {

class ShutdownWatch final : public QObject {
    Q_OBJECT
public:
    // `onShutdown` runs on the main thread. Create on the main thread.
    explicit ShutdownWatch(std::function<void()> onShutdown,
                           QDBusConnection bus = QDBusConnection::systemBus());
    ~ShutdownWatch() override;

    // Whether the signal is being listened to.
    bool watching() const { return watching_; }

private slots:
    void prepareForShutdown(bool starting);

private:
    std::function<void()> onShutdown_;
    QDBusConnection bus_;
    bool watching_ = false;
};

} // namespace mscan
