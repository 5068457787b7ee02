#include "platform/shutdown_watch.h"

#include <QDBusMessage>
#include <QString>

namespace mscan {

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString interface = QStringLiteral("org.freedesktop.login1.Manager");
const QString member = QStringLiteral("PrepareForShutdown");

} // namespace

ShutdownWatch::ShutdownWatch(std::function<void()> onShutdown, QDBusConnection bus)
    : onShutdown_(std::move(onShutdown)), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // Given the service's name, the connection delivers only what that name's owner sends.
    watching_ = bus_.connect(service, path, interface, member, this, SLOT(prepareForShutdown(bool)));
}

ShutdownWatch::~ShutdownWatch() {
    if (watching_) bus_.disconnect(service, path, interface, member, this, SLOT(prepareForShutdown(bool)));
}

void ShutdownWatch::prepareForShutdown(bool starting) {
    // false follows a shutdown that was called off.
    if (starting && onShutdown_) onShutdown_();
}

} // namespace mscan
