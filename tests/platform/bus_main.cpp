// Runs the tests on a private session bus: the executable starts itself again under
// dbus-run-session (once; the marker below tells the second start). With a first argument
// "--helper", it is instead a second process of the application for the cross-process tests.
#include "bus_helper.h"

#include <QCoreApplication>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* marker = "MSCAN_PRIVATE_SESSION_BUS";

[[noreturn]] void restartOnPrivateBus(char** argv) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        std::exit(2);
    }
    self[length] = '\0';
    setenv(marker, "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self};
    for (char** arg = argv + 1; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session (package dbus-bin)");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--helper") == 0) {
        QCoreApplication app(argc, argv);
        return mscan::busHelper(argc - 2, argv + 2);
    }
    if (!std::getenv(marker)) restartOnPrivateBus(argv);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
