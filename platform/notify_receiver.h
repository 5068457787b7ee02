#pragma once
// The Qt object on the main thread that the session bus calls with each "Notify" signal of
// this application's interface.

#include <QObject>
#include <QString>

namespace mscan {

class Notifications;

class NotifyReceiver final : public QObject {
    Q_OBJECT
public:
    explicit NotifyReceiver(Notifications& owner) : owner_(owner) {}

public slots:
    void notify(const QString& name);

private:
    Notifications& owner_;
};

} // namespace mscan
