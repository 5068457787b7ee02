#include "ui/status_item.h"

#include "ui/icon.h"
#include "ui/main_thread.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>

namespace mscan {

StatusItem::StatusItem(QMenu* menu, const QString& toolTip, std::function<void()> activate)
    : tray_(std::make_unique<QSystemTrayIcon>(Icon::menuBar())), menu_(menu) {
    assert(ui::onMainThread());
    tray_->setToolTip(toolTip);
    tray_->setContextMenu(menu);
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this,
                     [activate = std::move(activate)](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) activate();
                     });
    // A new desktop theme (light to dark) redraws the icon in its colours.
    qApp->installEventFilter(this);
    tray_->show();
}

StatusItem::~StatusItem() {
    qApp->removeEventFilter(this);
}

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

bool StatusItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) tray_->setIcon(Icon::menuBar());
    return false;
}

} // namespace mscan
