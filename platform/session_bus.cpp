/*
 * Every operation asks Qt for the one session connection of the process, and what is sent to the
 * bus daemon goes through a single blocking call.
 */
#include "platform/session_bus.h"

namespace mscan::sessionBus {

QDBusConnection connection() {
    return QDBusConnection::sessionBus();
}

bool connected() {
    return connection().isConnected();
}

std::optional<QList<QVariant>> callDaemon(const QString& method, const QList<QVariant>& arguments) {
    QDBusConnection bus = connection();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(arguments);
    QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(callTimeout.count()));
    // A time-out comes back as an error message too, so this one test covers both failures.
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply.arguments();
}

bool flush() {
    // Only the arrival of the reply counts; the id in it is dropped.
    return callDaemon(QStringLiteral("GetId")).has_value();
}

} // namespace mscan::sessionBus
