#include "ui/status_item.h"

#include "ui/icon.h"
#include "ui/main_thread.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QSystemTrayIcon>

namespace mscan {

StatusItem::StatusItem(QMenu* menu, const QString& toolTip, std::function<void()> activate)
    : tray_(std::make_unique<QSystemTrayIcon>(Icon::tray())), menu_(menu) {
    assert(ui::onMainThread());
    tray_->setToolTip(toolTip);
    tray_->setContextMenu(menu);
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this,
                     [activate = std::move(activate)](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) activate();
                     });
    tray_->show();
}

StatusItem::~StatusItem() = default;

bool StatusItem::available() {
    // A panel's watcher of StatusNotifierItems on the session bus. Qt's own answer is not asked
    // then: it makes a tray icon of its own for the question, whose end takes the shown item's
    // objects off the bus with it.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        return true;
    }
    // An XEmbed tray on X11.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QString StatusItem::toolTip() const {
    return tray_->toolTip();
}

void StatusItem::setToolTip(const QString& toolTip) {
    tray_->setToolTip(toolTip);
}

QMenu* StatusItem::menu() const {
    return menu_;
}

void StatusItem::hide() {
    tray_->hide();
}

} // namespace mscan
