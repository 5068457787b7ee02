/*
 * Passes alerts from the lower layers to Look::alert as Qt strings and returns its answer
 * unchanged, -1 included.
 */
#include "ui/look_alerts.h"

#include "ui/look.h"

#include <QApplication>
#include <QWidget>

namespace mscan {

int LookAlerts::alert(const std::string& message, const std::string& info,
                      const std::vector<std::string>& buttons, bool warning) {
    QStringList titles;
    for (const auto& button : buttons)
        titles << QString::fromStdString(button);
    if (titles.isEmpty()) titles << QStringLiteral("OK");
    return Look::alert(QString::fromStdString(message), QString::fromStdString(info), titles, warning);
}

void LookAlerts::activate() {
    // Null while another program has the focus; nothing is raised then.
    if (QWidget* window = QApplication::activeWindow()) {
        window->raise();
        window->activateWindow();
    }
}

} // namespace mscan
