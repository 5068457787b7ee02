/*
 * Brings a window to the user: the registry finds an open one by its exact title, then the same
 * steps show, restore, raise and activate it.
 */
#include "ui/window_front.h"

#include "ui/window_registry.h"

#include <QWidget>

namespace mscan::ui {

void showInFront(QWidget* window) {
    window->show();
    // A minimised window comes back too.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

bool raiseExisting(const char* title) {
    EscWindow* window = Windows::existing(QString::fromUtf8(title));
    if (!window) return false;
    showInFront(window);
    return true;
}

} // namespace mscan::ui
