// The widgets need a QApplication; without a display they draw offscreen.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The offscreen platform says so each time a window asks to be raised or resized by the
// window manager; nothing else is dropped.
QtMessageHandler defaultHandler = nullptr;
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
    defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    defaultHandler = qInstallMessageHandler(quietOffscreen);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
