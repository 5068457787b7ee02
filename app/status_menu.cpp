// The status item: the icon in the panel with its tooltip and menu, and what it and the windows
// show of a scan while it runs.
#include "app/app.h"
#include "core/app_info.h"
#include "server/server.h"
#include "setup/setup.h"
#include "ui/app_icon.h"
#include "ui/main_window.h"
#include "ui/scan_panel_dialog.h"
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
    std::string tip = AppInfo::name() + " @ " + std::to_string(port);
    if (progress_.active) tip += " - " + scanningText();
    return QString::fromStdString(tip);
}

std::string App::scanningText() const {
    if (!progress_.active) return {};
    return "Сканира се: страница " + std::to_string(progress_.handed);
}

void App::scanProgressed(const PageQueue::Progress& progress) {
    progress_ = progress;
    if (item_) item_->setToolTip(toolTip());
    if (mainWindow_) mainWindow_->refreshStatus();
    if (scanner_ && panel_) panel_->pagesSent(progress.handed);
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
    // The symbolic variant of the icon's name, for panels that prefer those.
    Setup::ensureSymbolicIcon(log_, AppIcon::symbolicSvg());
    item_ = std::make_unique<StatusItem>(menu, toolTip(), [this] { reopen(); });
}

void App::reopen() {
    if (mainWindow_) mainWindow_->open();
}

} // namespace mscan
