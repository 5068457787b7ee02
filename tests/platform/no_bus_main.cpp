// Runs the tests as on a machine without a session bus: nothing in the environment leads to one,
// neither an address, nor a bus socket in the runtime folder, nor a display to start one for.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DBUS_STARTER_ADDRESS");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    QTemporaryDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
