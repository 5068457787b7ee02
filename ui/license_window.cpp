#include "ui/license_window.h"

#include "core/app_info.h"
#include "core/build_info.h"
#include "ui/look.h"
#include "ui/main_thread.h"
#include "ui/status_item.h"
#include "ui/window_registry.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <memory>

namespace mscan::LicenseWindow {

namespace {

constexpr int textWidth = 640;
constexpr int askingTextHeight = 380;
constexpr int viewingTextHeight = 420;
constexpr int askingSpacing = 10;
constexpr int viewingSpacing = 8;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

void bringToFront(QWidget* window) {
    window->raise();
    window->activateWindow();
}

// Saves the agreement where the user says; `window` then takes the keys again (Return, Escape),
// as it had them before the panel.
QPushButton* saveTextButton(std::shared_ptr<QPointer<QWidget>> window) {
    return Look::button(QStringLiteral("Запази текста"), [window] {
        Look::saveText(q(AppInfo::name() + " - споразумение.txt"), q(AppInfo::licenseText()));
        if (*window) bringToFront(*window);
    });
}

// Presses `button` on `keys` anywhere in `window`, as a key equivalent does, but only while the
// button is enabled: a disabled "Продължи" ignores Return.
void keyEquivalent(QWidget* window, QPushButton* button, const QList<QKeySequence>& keys) {
    for (const QKeySequence& key : keys) {
        auto* shortcut = new QShortcut(key, window);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled()) button->click();
        });
    }
}

} // namespace

QString introduction(bool first, bool tray) {
    if (!first) {
        return QStringLiteral(
            "Споразумението е променено. За да продължи сканирането, прочетете го и го приемете.");
    }
    const QString where = tray ? QStringLiteral("Стои като иконка в панела")
                               : QStringLiteral("Отваря се от менюто с програмите");
    return QStringLiteral("Програмата свързва скенера на този компютър със страницата за сканиране в "
                          "MERIVANTIS. ") +
           where +
           QStringLiteral(" и тръгва сама с компютъра. За да продължите, прочетете и приемете "
                          "споразумението.");
}

QString title(bool first) {
    if (first) return q(AppInfo::name() + " " + std::string(BuildInfo::version));
    return q(AppInfo::name() + " - ново споразумение");
}

bool run(bool first) {
    assert(ui::onMainThread());
    // The buttons' actions write the answer and end the loop; both live on this stack frame,
    // which the loop does not leave before they have run.
    bool accepted = false;
    QEventLoop loop;

    auto* agree = new QCheckBox(QStringLiteral("Приемам споразумението"));
    QPushButton* decline = Look::button(QStringLiteral("Отказ"), [&loop] { loop.quit(); });
    auto shown = std::make_shared<QPointer<QWidget>>();
    QPushButton* proceed = Look::button(QStringLiteral("Продължи"), [&] {
        accepted = true;
        loop.quit();
    });
    proceed->setEnabled(false);
    QObject::connect(agree, &QCheckBox::toggled, proceed, &QPushButton::setEnabled);

    QWidget* content = Look::column(
        {
            Look::label(introduction(first, StatusItem::available()), false, 13, std::nullopt, textWidth),
            Look::textBox(q(AppInfo::licenseText()), textWidth, askingTextHeight, false).scroll,
            agree,
            Look::row({saveTextButton(shown), Look::flexible(), decline, proceed}),
        },
        askingSpacing);
    std::unique_ptr<EscWindow> window = Look::window(title(first), content, false);
    *shown = window.get();
    keyEquivalent(window.get(), decline, {QKeySequence(Qt::Key_Escape)});
    keyEquivalent(window.get(), proceed, {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});

    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    bringToFront(window.get());
    // Also ends when the application quits under the window; the answer is then false.
    loop.exec();
    window->hide();
    return accepted;
}

void show() {
    assert(ui::onMainThread());
    // The window is deleted once closed; the button may outlive it in the toolkit's targets.
    auto shown = std::make_shared<QPointer<QWidget>>();
    QWidget* content = Look::column(
        {
            Look::textBox(q(AppInfo::licenseText()), textWidth, viewingTextHeight, false).scroll,
            Look::row({saveTextButton(shown), Look::flexible(),
                       Look::button(QStringLiteral("Затвори"),
                                    [shown] {
                                        if (*shown) (*shown)->close();
                                    })}),
        },
        viewingSpacing);
    EscWindow* window =
        Windows::keep(Look::window(QStringLiteral("Лицензионно споразумение"), content, true));
    *shown = window;
    window->show();
    bringToFront(window);
}

} // namespace mscan::LicenseWindow
