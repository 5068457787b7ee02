#include "core/app_info.h"
#include "ui/look.h"
#include "ui/main_thread.h"
#include "ui/window_front.h"
#include "ui/window_registry.h"
#include "ui/windows.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <memory>

namespace mscan::Windows {

namespace {

constexpr int width = 700;
constexpr int textHeight = 420;

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The clipboard answers nothing; what it holds afterwards tells whether it took the text.
bool copyToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->clear();
    clipboard->setText(text);
    return clipboard->text() == text;
}

} // namespace

QString diagnosticsFileName(const QDateTime& now) {
    return q(AppInfo::name()) + QStringLiteral(" - диагностика ") +
           now.toString(QStringLiteral("yyyy-MM-dd HH.mm")) + QStringLiteral(".txt");
}

void diagnostics(std::function<std::string()> collect) {
    assert(ui::onMainThread());
    if (ui::raiseExisting(diagnosticsTitle)) return;

    Look::TextBox box = Look::textBox(QStringLiteral("Събират се данните..."), width, textHeight, true);
    QPointer<QPlainTextEdit> text(box.text);
    QLabel* note = Look::label(QStringLiteral(" "), false, 13, Look::teal());
    QPointer<QLabel> feedback(note);
    auto window = std::make_shared<QPointer<QWidget>>();

    QPushButton* copy = Look::button(QStringLiteral("Копирай"), [text, feedback] {
        if (!text || !feedback) return;
        feedback->setText(copyToClipboard(text->toPlainText())
                              ? QStringLiteral("Копирано. Поставете го в имейла с Ctrl+V.")
                              : QStringLiteral("Не можа да се копира. Натиснете пак или използвайте "
                                               "\"Запази като файл\"."));
    });
    QPushButton* save = Look::button(QStringLiteral("Запази като файл"), [text, window] {
        if (!text) return;
        Look::saveText(diagnosticsFileName(QDateTime::currentDateTime()), text->toPlainText());
        if (*window) ui::showInFront(*window);
    });
    copy->setEnabled(false);
    save->setEnabled(false);
    QPointer<QPushButton> copyPointer(copy), savePointer(save);

    QWidget* content = Look::column(
        {
            Look::label(QStringLiteral("Ако сканирането не работи, копирайте текста и го изпратете на ") +
                            q(AppInfo::supportAddress) +
                            QStringLiteral(" с кратко описание на проблема и името на скенера. Програмата "
                                           "не изпраща тези данни сама."),
                        false, 13, std::nullopt, width),
            box.scroll,
            note,
            Look::row({Look::flexible(), copy, save,
                       Look::button(QStringLiteral("Затвори"),
                                    [window] {
                                        if (*window) (*window)->close();
                                    })}),
        },
        8);
    EscWindow* shown = Windows::keep(Look::window(QString::fromUtf8(diagnosticsTitle), content, true));
    *window = shown;
    ui::showInFront(shown);

    // The report goes into the window if it is still there; a closed window has been deleted.
    actions().inBackground([collect = std::move(collect), text, copyPointer, savePointer] {
        QString report = QString::fromStdString(collect());
        QMetaObject::invokeMethod(
            qApp,
            [report, text, copyPointer, savePointer] {
                if (text) text->setPlainText(report);
                if (copyPointer) copyPointer->setEnabled(true);
                if (savePointer) savePointer->setEnabled(true);
            },
            Qt::QueuedConnection);
    });
}

} // namespace mscan::Windows
