// Look::alert and Look::saveText: the modal pieces of the toolkit.
#include "base/files.h"
#include "ui/look.h"
#include "ui/main_thread.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <string>
#include <vector>

namespace mscan::Look {

namespace {

// The application is a tray agent: a modal window it opens must come up over the window the
// user is working in. Runs once exec() has shown the window (showing it before exec() would
// keep it from becoming modal).
void bringToFrontWhenShown(QWidget& window) {
    QTimer::singleShot(0, &window, [&window] {
        window.raise();
        window.activateWindow();
    });
}

// The error description ends the first sentence of the failure message.
QString asSentence(const std::string& description) {
    QString text = QString::fromStdString(description).trimmed();
    if (!text.isEmpty() && !text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?')) text += u'.';
    return text;
}

QString startFolder() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QDir(documents).exists() ? documents : QDir::homePath();
}

} // namespace

int alert(const QString& message, const QString& info, const QStringList& buttons, bool warning) {
    assert(ui::onMainThread());
    QMessageBox box;
    box.setIcon(warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setInformativeText(info);
    // Qt guesses the informative text's format; it carries paths and error texts.
    if (auto* infoLabel = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        infoLabel->setTextFormat(Qt::PlainText);
    }
    const QStringList titles = buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : buttons;
    std::vector<QPushButton*> made;
    for (const QString& title : titles) {
        // The first accepts; the others turn it down, placed where this desktop puts them.
        made.push_back(
            box.addButton(title, made.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box.setDefaultButton(made.front());
    if (made.size() <= 2) box.setEscapeButton(made.back());
    bringToFrontWhenShown(box);
    box.exec();
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (box.clickedButton() == made[i]) return static_cast<int>(i);
    }
    return -1;
}

void saveText(const QString& name, const QString& text) {
    assert(ui::onMainThread());
    QFileDialog panel;
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("Текстов файл (*.txt)"));
    panel.setDefaultSuffix(QStringLiteral("txt"));
    panel.setDirectory(startFolder());
    // The platform's own panel speaks the desktop's language; Qt's stand-in is told here.
    panel.setLabelText(QFileDialog::LookIn, QStringLiteral("Папка:"));
    panel.setLabelText(QFileDialog::FileName, QStringLiteral("Име:"));
    panel.setLabelText(QFileDialog::FileType, QStringLiteral("Вид:"));
    panel.setLabelText(QFileDialog::Accept, QStringLiteral("Запази"));
    panel.setLabelText(QFileDialog::Reject, QStringLiteral("Отказ"));
    panel.selectFile(name);
    bringToFrontWhenShown(panel);
    if (panel.exec() != QDialog::Accepted) return;
    const QStringList chosen = panel.selectedFiles();
    if (chosen.isEmpty()) return;
    std::string error;
    if (files::replaceAtomically(QFile::encodeName(chosen.first()).toStdString(), text.toStdString(), 0644,
                                 &error))
        return;
    alert(QStringLiteral("Файлът не можа да се запише: ") + asSentence(error) +
              QStringLiteral(" Изберете друга папка."),
          QString(), {QStringLiteral("OK")}, false);
}

} // namespace mscan::Look
