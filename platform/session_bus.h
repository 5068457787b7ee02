#pragma once
// The user's session bus, shared by the notifications and the instance list. Without a session
// bus every operation here reports "not connected" at once and nothing waits.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QVariant>
#include <chrono>
#include <optional>

namespace mscan::sessionBus {

// How long a call to the bus daemon may take; it answers in microseconds unless it is wedged.
inline constexpr std::chrono::milliseconds callTimeout{5000};

// The shared connection of this process; not connected when there is no session bus.
QDBusConnection connection();
bool connected();

// Calls a method of the bus daemon (org.freedesktop.DBus) and waits for the reply; nothing on
// an error reply, a time-out or without a bus.
std::optional<QList<QVariant>> callDaemon(const QString& method, const QList<QVariant>& arguments = {});

// Returns once the daemon has handled every message this process sent before: it handles one
// connection's messages in order, so its reply to a later call proves it. False without a bus.
bool flush();

} // namespace mscan::sessionBus
