#pragma once
// The ready-made pieces every window, alert and panel of the application is built from, so that
// they look alike. Sizes are in points: Qt's device-independent pixels. Views are returned
// without a parent; placing them in a row, column or window hands them over. Main thread only.

#include "ui/closure_target.h"
#include "ui/esc_window.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace mscan::Look {

// The accent colour, 39767F.
const QColor& teal();
// The warning colour, C62828.
const QColor& red();

// The targets of the buttons made by button(); kept for the life of the process.
const std::vector<std::unique_ptr<ClosureTarget>>& targets();

// A text that cannot be edited: on one line when `width` is 0, otherwise wrapping and exactly
// `width` wide. The system font of `size` (bold when asked); the label colour unless `color`.
QLabel* label(const QString& text, bool bold = false, int size = 13,
              std::optional<QColor> color = std::nullopt, int width = 0);

// A push button that runs `action` when clicked.
QPushButton* button(const QString& title, std::function<void()> action);

// The views side by side, in order.
QWidget* row(const QList<QWidget*>& views, int spacing = 8);
// The views one below the other, in order, at the leading edge; a view that grows sideways
// (a row holding flexible()) takes the column's whole width.
QWidget* column(const QList<QWidget*>& views, int spacing = 8);
// An empty view that takes the spare width of a row, pushing what follows it to the far edge.
QWidget* flexible();

// A container holding `view` 18 points in from the sides and 16 from the top and bottom; its
// size follows the view.
QWidget* padded(QWidget* view);

// A read-only, selectable plain text of fixed size that scrolls vertically and wraps at its
// width: monospaced 11 points or the system font of 12. Qt's text view scrolls itself, so both
// fields name the same widget: place `scroll`, replace the text through `text`.
struct TextBox {
    QWidget* scroll;
    QPlainTextEdit* text;
};
TextBox textBox(const QString& text, int width, int height, bool mono);

// A window with `title` and padded(content), centred, not shown. Closable: a close control, and
// Escape closes it; otherwise neither. It is 400 by 200 points or as large as its content needs,
// and not resizable. Closing only hides it.
std::unique_ptr<EscWindow> window(const QString& title, QWidget* content, bool closable = true);

// Shows a modal alert with `message`, `info` (hidden when empty) and the buttons in order; the
// first is the default (Return), and with two buttons Escape chooses the second. Returns the
// index of the pressed button, or -1 when the alert closed without an answer (the application
// quitting under it).
int alert(const QString& message, const QString& info, const QStringList& buttons = {QStringLiteral("OK")},
          bool warning = false);

// Asks where to save `text` as a plain-text file, suggesting `name`, and writes it there in UTF-8
// in one step; a failed write is told in an alert, a cancel does nothing.
void saveText(const QString& name, const QString& text);

} // namespace mscan::Look
