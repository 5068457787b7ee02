#include "ui/esc_window.h"

#include <QCloseEvent>
#include <QKeyEvent>

namespace mscan {

namespace {

// A title bar, and a close control when closable; never a minimise or resize control.
Qt::WindowFlags flagsFor(bool closable) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closable) flags |= Qt::WindowCloseButtonHint;
    return flags;
}

} // namespace

EscWindow::EscWindow(bool closable) : QWidget(nullptr, flagsFor(closable)), closable_(closable) {}

void EscWindow::keyPressEvent(QKeyEvent* event) {
    // Reaches the window only when the focused view has no use for the key.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (closable_) close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EscWindow::closeEvent(QCloseEvent* event) {
    // Spontaneous closes come from the window system: its close control, Alt+F4, the taskbar.
    if (!closable_ && event->spontaneous()) {
        event->ignore();
        return;
    }
    emit willClose();
    event->accept();
}

} // namespace mscan
