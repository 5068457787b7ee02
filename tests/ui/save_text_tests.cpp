#include "base/files.h"
#include "modal_driver.h"
#include "tests/fakes/file_text.h"
#include "ui/look.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>

namespace mscan {
namespace {

const QString report = QStringLiteral("Данни за диагностика\nВерсия: 1.0.0\n");
const QString suggested = QStringLiteral("MERIVANTIS Scan for Mac - диагностика 2026-12-30 04.25.txt");

// What the user met: the save panel's suggestion and the alerts after it.
struct Seen {
    QString suggestedName;
    QString folder;
    QStringList filters;
    QStringList alerts;
};

// Drives the save panel to `path` (or cancels it when there is none) and confirms replacing.
Seen save(std::optional<QString> path) {
    Seen seen;
    ModalDriver driver([&](QDialog* dialog) {
        if (auto* panel = qobject_cast<QFileDialog*>(dialog)) {
            if (auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                seen.suggestedName = name->text();
            }
            seen.folder = panel->directory().absolutePath();
            seen.filters = panel->nameFilters();
            if (!path) {
                QTest::keyClick(panel, Qt::Key_Escape);
                return;
            }
            panel->selectFile(*path);
            QMetaObject::invokeMethod(panel, "accept");
        } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            if (auto* yes = box->button(QMessageBox::Yes)) {
                yes->click(); // "already exists, replace?" of the panel
                return;
            }
            seen.alerts << box->text();
            box->buttons().first()->click();
        }
    });
    Look::saveText(suggested, report);
    return seen;
}

TEST(LookSaveText, WritesUtf8AndShowsNothingAfterASuccessfulSave) {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("отчет.txt"));
    Seen seen = save(path);
    EXPECT_EQ(seen.suggestedName, suggested);
    EXPECT_TRUE(seen.alerts.isEmpty());
    EXPECT_EQ(testFile::text(QFile::encodeName(path).toStdString()), report.toStdString());
}

TEST(LookSaveText, ReplacesAnExistingFileWhole) {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("report.txt"));
    ASSERT_TRUE(files::replaceAtomically(path.toStdString(), std::string(100000, 'x')));
    Seen seen = save(path);
    EXPECT_TRUE(seen.alerts.isEmpty());
    EXPECT_EQ(testFile::text(path.toStdString()), report.toStdString());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("report.txt")});
}

TEST(LookSaveText, CancellingWritesAndShowsNothing) {
    // The panel opens in the home folder when there is no Documents folder.
    QTemporaryDir dir;
    QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(dir.path()));
    Seen seen = save(std::nullopt);
    qputenv("HOME", home);
    EXPECT_EQ(seen.suggestedName, suggested);
    EXPECT_EQ(seen.folder, QDir(dir.path()).absolutePath());
    EXPECT_EQ(seen.filters, QStringList{QStringLiteral("Текстов файл (*.txt)")});
    EXPECT_TRUE(seen.alerts.isEmpty());
    // Qt may keep the panel's own settings under the home folder; no text file may appear.
    EXPECT_TRUE(
        QDir(dir.path())
            .entryList({QStringLiteral("*.txt"), QStringLiteral("*.txt.*")}, QDir::Files | QDir::Hidden)
            .isEmpty());
}

TEST(LookSaveText, AFailedWriteIsToldAndLeavesNoPartialFile) {
    // Nobody may create files here, not even root.
    const QString folder = QStringLiteral("/sys");
    const QString name = QStringLiteral("mscan-save-test.txt");
    Seen seen = save(folder + "/" + name);
    ASSERT_EQ(seen.alerts.size(), 1);
    EXPECT_EQ(seen.alerts.first(),
              QStringLiteral("Файлът не можа да се запише: /sys/mscan-save-test.txt: Permission "
                             "denied. Изберете друга папка."));
    EXPECT_TRUE(QDir(folder).entryList({"*" + name + "*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

} // namespace
} // namespace mscan
