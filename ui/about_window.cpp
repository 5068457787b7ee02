#include "core/app_info.h"
#include "core/build_info.h"
#include "ui/license_window.h"
#include "ui/look.h"
#include "ui/main_thread.h"
#include "ui/window_front.h"
#include "ui/window_registry.h"
#include "ui/windows.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <memory>

namespace mscan::Windows {

namespace {

constexpr int spacing = 10;
const QString updateNote = QStringLiteral("Новите версии се инсталират сами.");

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The button that removes the program stands out in red, in the button's own font.
void warnInRed(QPushButton* button) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Look::red());
    button->setPalette(palette);
}

// Starts the manual update check; the window may be closed before the answer comes.
void checkForUpdate(QPointer<QPushButton> button, QPointer<QLabel> note) {
    if (button) button->setEnabled(false);
    if (note) note->setText(QStringLiteral("Проверява се..."));
    actions().checkForUpdate([button, note](const std::string& answer) {
        if (button) button->setEnabled(true);
        if (note) note->setText(updateNote);
        if (!answer.empty()) Look::alert(q(answer), QString());
    });
}

} // namespace

void about() {
    assert(ui::onMainThread());
    if (ui::raiseExisting(aboutTitle)) return;

    auto window = std::make_shared<QPointer<QWidget>>();
    auto button = std::make_shared<QPointer<QPushButton>>();
    QLabel* note = Look::label(updateNote, false, 13, Look::teal());
    QPointer<QLabel> notePointer(note);
    QPushButton* check = Look::button(QStringLiteral("Провери за нова версия"),
                                      [button, notePointer] { checkForUpdate(*button, notePointer); });
    *button = check;
    QPushButton* remove = Look::button(QStringLiteral("Премахни програмата от компютъра"), [window] {
        if (*window) (*window)->close();
        actions().uninstall();
    });
    warnInRed(remove);

    QWidget* content = Look::column(
        {
            Look::label(q(AppInfo::name()) + ' ' + q(BuildInfo::version), true, 16),
            Look::label(QStringLiteral("Издател: ") + q(AppInfo::publisher) + QStringLiteral("\nВръзка: ") +
                        q(AppInfo::contactAddress) + QStringLiteral(", поддръжка: ") +
                        q(AppInfo::supportAddress)),
            note,
            Look::row({check, Look::button(QStringLiteral("Какво е новото"), [] { news(); }),
                       Look::button(QStringLiteral("Споразумение"), [] { LicenseWindow::show(); })}),
            remove,
        },
        spacing);
    EscWindow* shown = Windows::keep(Look::window(QString::fromUtf8(aboutTitle), content, true));
    *window = shown;
    ui::showInFront(shown);
}

} // namespace mscan::Windows
