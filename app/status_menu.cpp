// The status item: the icon in the panel with its tooltip and menu.
#include "app/app.h"
#include "core/app_info.h"
#include "server/server.h"
#include "ui/main_window.h"
#include "ui/status_item.h"
#include "ui/windows.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

namespace mscan {

QAction* App::menuItem(const QString& title, bool bold, std::function<void()> action) {
    menuTargets_.push_back(std::make_unique<ClosureTarget>(std::move(action)));
    auto* item = new QAction(title, this);
    QObject::connect(item, &QAction::triggered, menuTargets_.back().get(), &ClosureTarget::run);
    item->setShortcuts({});
    if (bold) {
        QFont font = QApplication::font();
        font.setBold(true);
        item->setFont(font);
    }
    return item;
}

QString App::toolTip() const {
    const std::uint16_t port = server_ ? server_->port() : 0;
    return QString::fromStdString(AppInfo::name() + " @ " + std::to_string(port));
}

void App::buildStatusItem(QMenu* menu) {
    if (!menu) {
        menu_ = std::make_unique<QMenu>();
        menu_->addAction(menuItem(QStringLiteral("Отвори"), true, [this] { reopen(); }));
        menu_->addAction(menuItem(QStringLiteral("Диагностика"), false, [this] { diagnostics(); }));
        menu_->addAction(menuItem(QStringLiteral("За програмата"), false, [] { Windows::about(); }));
        menu_->addSeparator();
        menu_->addAction(menuItem(QStringLiteral("Изход"), false, [this] { quit(true); }));
        menu = menu_.get();
    }
    if (!StatusItem::available() && !noTrayLogged_) {
        // GNOME without its tray extension: the program still serves, and a second start (the
        // desktop's menu entry) brings up its window.
        noTrayLogged_ = true;
        log_.add("Работният плот не показва икони в лентата - прозорецът се отваря, като програмата се "
                 "пусне отново.");
    }
    item_.reset();
    item_ = std::make_unique<StatusItem>(menu, toolTip(), [this] { reopen(); });
}

void App::reopen() {
    if (mainWindow_) mainWindow_->open();
}

} // namespace mscan
