// Shows one window made with Look::window on the display that the platform plugin is given (xcb
// under Xvfb in the test), after AppIcon::setOnWindows() as the entry does it, and prints the
// window's X id on a line of its own. Ends when its standard input closes.
#include "ui/app_icon.h"
#include "ui/look.h"

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using namespace mscan;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppIcon::setOnWindows();
    auto window = Look::window(QStringLiteral("Прозорец"), Look::label(QStringLiteral("Текст")));
    window->show();
    std::printf("%llu\n", static_cast<unsigned long long>(window->winId()));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) app.quit();
    });
    return app.exec();
}
