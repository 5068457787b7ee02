// Shows the main window, the About, news and diagnostics windows and the status menu with sample
// data, and saves each as a PNG (main.png, about.png, news.png, diagnostics.png, menu.png) in the
// folder given, for a person to look at:
//   xvfb-run -s "-screen 0 1280x800x24" ui_window_screenshots /tmp/shots
#include "base/preferences.h"
#include "core/log.h"
#include "ui/icon.h"
#include "ui/main_window.h"
#include "ui/status_item.h"
#include "ui/window_registry.h"
#include "ui/windows.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <cstdio>

using namespace mscan;

namespace {

// Saves two pictures of one step. grabWindow(0) takes the whole screen, with whatever else is on
// it at that moment, and grab() draws the widget by itself. For "/tmp/shots/main" that gives
// main-screen.png and main.png.
void saveShot(QWidget* window, const QString& file) {
    QGuiApplication::primaryScreen()->grabWindow(0).save(file + "-screen.png");
    window->grab().save(file + ".png");
    std::printf("%s %dx%d\n", qPrintable(file), window->width(), window->height());
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The main window is closed before About opens, and the last three windows before the menu
    // does. With Qt's default, a moment with no window left could end the program before the
    // remaining pictures are taken.
    QApplication::setQuitOnLastWindowClosed(false);
    QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(folder);
    // The log and the preferences live under the output folder, so the sample scanner set below
    // goes into a preferences file there.
    const auto scratch = std::filesystem::path(folder.toStdString()) / "scratch";
    Log log(scratch / "log");
    Preferences preferences(scratch / "prefs.conf");
    preferences.set("DefaultScanner", "Canon LiDE 400");

    MainWindow main(log, preferences);
    main.statusText = [] {
        return std::pair<std::string, bool>(
            "Работи. Страницата за сканиране в MERIVANTIS я намира сама (порт 10111).", false);
    };
    main.scannerNames = [] {
        return std::vector<std::string>{"Noname frontend-tester", "HP ScanJet Pro 2500"};
    };
    main.open();

    QMenu menu;
    QFont bold = QApplication::font();
    bold.setBold(true);
    for (const char* title : {"Отвори", "Диагностика", "За програмата", "", "Изход"}) {
        // A title without characters becomes a separator, so what follows in the loop handles only
        // titles that become actions.
        if (!*title) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromUtf8(title));
        if (QString::fromUtf8(title) == QStringLiteral("Отвори")) action->setFont(bold);
    }
    // Declared after the menu it points to, and so destroyed before it.
    StatusItem item(&menu, QStringLiteral("MERIVANTIS Scan for Mac @ 10111"), [] {});
    Icon::tray().pixmap(18).save(folder + "/icon-18.png");
    Icon::tray().pixmap(48).save(folder + "/icon-48.png");

    // Each step shows something and leaves the next to a timer, so the event loop can lay out and
    // paint it before the picture is taken. The lambdas hold main's locals by reference, which is
    // valid because exec() below does not return until the innermost step calls quit().
    QTimer::singleShot(400, [&] {
        saveShot(main.window(), folder + "/main");
        main.window()->close();
        Windows::about();
        QTimer::singleShot(300, [&] {
            // The window is found again by its title, so this text must equal the title it was
            // made with: for a title that is not open, existing() gives null, and saveShot() uses
            // its argument unchecked.
            saveShot(Windows::existing(QStringLiteral("За програмата")), folder + "/about");
            Windows::news();
            QTimer::singleShot(300, [&] {
                saveShot(Windows::existing(QStringLiteral("Какво е новото")), folder + "/news");
                Windows::diagnostics([] {
                    return std::string("Данни за диагностика\n\nПрограма: MERIVANTIS Scan for Mac 1.0.0\n"
                                       "Порт: 10111\nСкенери: Noname frontend-tester\n");
                });
                QTimer::singleShot(500, [&] {
                    saveShot(Windows::existing(QStringLiteral("Данни за диагностика")),
                             folder + "/diagnostics");
                    for (const char* t : {"За програмата", "Какво е новото", "Данни за диагностика"})
                        Windows::existing(QString::fromUtf8(t))->close();
                    // popup() returns at once, where exec() would hold this step until the menu
                    // closed, so the timer below can be set while the menu is open. At x = 1000 a
                    // screen 1280 wide leaves 280 pixels for the menu.
                    menu.popup(QPoint(1000, 30));
                    QTimer::singleShot(300, [&] {
                        saveShot(&menu, folder + "/menu");
                        app.quit();
                    });
                });
            });
        });
    });
    return app.exec();
}
