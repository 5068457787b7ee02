// Shows the quit alert, a window made with Look::window and the agreement window (for a first
// start, and ticked for a changed agreement) the way users meet them, and saves each as a PNG
// (alert.png, window.png, license-first.png, license-changed.png) in the folder given, with the
// application icon as the menu installs it (app-icon-256.png, app-icon-48.png), for a person to
// look at:
//   xvfb-run -s "-screen 0 1280x800x24" ui_screenshots /tmp/shots
#include "ui/app_icon.h"
#include "ui/license_window.h"
#include "ui/look.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>

using namespace mscan;

namespace {

void saveShot(QWidget* window, const QString& file) {
    // The whole screen, so that placement shows too; then the window alone.
    QScreen* screen = QGuiApplication::primaryScreen();
    screen->grabWindow(0).save(file + "-screen.png");
    window->grab().save(file + ".png");
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("MERIVANTIS Scan for Mac"));
    QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(folder);

    for (int pixels : {256, 48}) {
        QFile icon(folder + QStringLiteral("/app-icon-%1.png").arg(pixels));
        const std::string png = AppIcon::png(pixels);
        if (icon.open(QIODevice::WriteOnly)) icon.write(png.data(), static_cast<qint64>(png.size()));
    }
    AppIcon::setOnWindows();

    QTimer::singleShot(300, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        saveShot(box, folder + "/alert");
        box->buttons().last()->click();
    });
    int answer =
        Look::alert(QStringLiteral("Да се спре ли MERIVANTIS Scan for Mac?"),
                    QStringLiteral("Докато е спряна, сканирането от страницата на MERIVANTIS няма да работи. "
                                   "Пуска се отново от папка Applications."),
                    {QStringLiteral("Спри"), QStringLiteral("Отказ")});
    std::printf("alert answer %d\n", answer);

    QLabel* status = Look::label(
        QStringLiteral("Работи. Страницата за сканиране в MERIVANTIS я намира сама (порт 10111)."), false, 13,
        Look::teal(), 520);
    QWidget* content = Look::column({
        Look::label(QStringLiteral("MERIVANTIS Scan for Mac 1.0.0"), true, 16),
        status,
        Look::label(QStringLiteral("Последно сканиране"), true),
        Look::textBox(QStringLiteral("Днес 10:42 - 3 страници, 300 dpi, цветно, JPEG."), 520, 80, false)
            .scroll,
        Look::row({Look::button(QStringLiteral("Диагностика"), [] {}),
                   Look::button(QStringLiteral("За програмата"), [] {}), Look::flexible(),
                   Look::button(QStringLiteral("Изход"), [] {}),
                   Look::button(QStringLiteral("Затвори"), [] {})}),
    });
    // The agreement window is modal: it is shot from inside its loop, then declined.
    for (bool first : {true, false}) {
        QTimer::singleShot(300, [&, first] {
            QWidget* shown = QApplication::activeModalWidget();
            if (!shown) shown = QApplication::activeWindow();
            if (!shown) return;
            if (!first) shown->findChild<QCheckBox*>()->click();
            QCoreApplication::processEvents();
            saveShot(shown, folder + (first ? "/license-first" : "/license-changed"));
            std::printf("license window %dx%d\n", shown->width(), shown->height());
            for (auto* button : shown->findChildren<QPushButton*>())
                if (button->text() == QStringLiteral("Отказ")) button->click();
        });
        std::printf("license answer %d\n", LicenseWindow::run(first) ? 1 : 0);
    }

    auto window = Look::window(QStringLiteral("MERIVANTIS Scan for Mac"), content);
    window->show();
    QTimer::singleShot(300, [&] {
        saveShot(window.get(), folder + "/window");
        std::printf("window %dx%d\n", window->width(), window->height());
        app.quit();
    });
    return app.exec();
}
