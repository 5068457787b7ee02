#include "platform/notifications.h"

#include "platform/notify_receiver.h"
#include "platform/session_bus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QThread>
#include <cassert>
#include <vector>

namespace mscan {

namespace {

const QString path = QStringLiteral("/");
const QString member = QStringLiteral("Notify");

} // namespace

void NotifyReceiver::notify(const QString& name) {
    owner_.deliver(name.toStdString());
}

Notifications::Notifications(std::string bundleId)
    : bundleId_(std::move(bundleId)), receiver_(std::make_unique<NotifyReceiver>(*this)) {
    assert(QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread());
    QDBusConnection bus = sessionBus::connection();
    if (!bus.isConnected()) return;
    // One match rule for the whole interface; the names are told apart here. Any sender may
    // post: the session bus admits only this user's processes.
    connected_ = bus.connect(QString(), path, QString::fromStdString(bundleId_), member, receiver_.get(),
                             SLOT(notify(QString)));
    // The match rule is sent without waiting; a signal another process posts before the
    // daemon has installed it would be lost.
    if (connected_) sessionBus::flush();
}

Notifications::~Notifications() {
    if (connected_) {
        sessionBus::connection().disconnect(QString(), path, QString::fromStdString(bundleId_), member,
                                            receiver_.get(), SLOT(notify(QString)));
    }
}

bool Notifications::post(std::string_view name) {
    if (!connected_) return false;
    QDBusMessage signal = QDBusMessage::createSignal(path, QString::fromStdString(bundleId_), member);
    signal << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    QDBusConnection bus = sessionBus::connection();
    if (!bus.send(signal)) return false;
    // The connection writes from a thread of its own: a process that exits right after posting
    // (a second instance handing over to the first) would otherwise lose the signal.
    return sessionBus::flush();
}

Notifications::Token Notifications::observe(std::string name, Observer observer) {
    std::lock_guard lock(lock_);
    Token token = next_++;
    observers_.emplace(token, Entry{std::move(name), std::make_shared<Observer>(std::move(observer))});
    return token;
}

void Notifications::stopObserving(Token token) {
    std::lock_guard lock(lock_);
    observers_.erase(token);
}

void Notifications::deliver(const std::string& name) {
    assert(QThread::currentThread() == receiver_->thread());
    // Called outside the lock, so that an observer may observe or stop observing.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(lock_);
        for (const auto& [token, entry] : observers_) {
            if (entry.name == name) matching.push_back(entry.observer);
        }
    }
    for (const auto& observer : matching)
        (*observer)();
}

} // namespace mscan
