#pragma once
// A second process of the application on the same session bus, started by the tests:
//   --helper post <bundleId> <name>   posts one notification and exits at once
//   --helper join <bundleId>          queues as an instance, prints "joined <pid ahead or 0>"
//                                     and runs until it is ended

#include "platform/instances.h"
#include "platform/notifications.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mscan {

inline int busHelper(int argc, char** argv) {
    std::string command = argc >= 1 ? argv[0] : "";
    if (command == "post" && argc == 3) {
        Notifications notifications(argv[1]);
        // Ends without any clean-up, as a second instance does once it has handed over.
        std::_Exit(notifications.post(argv[2]) ? 0 : 1);
    }
    if (command == "join" && argc == 2) {
        Instances instances(argv[1]);
        if (!instances.join()) return 1;
        auto ahead = instances.ahead();
        std::printf("joined %d\n", ahead ? static_cast<int>(ahead->pid) : 0);
        std::fflush(stdout);
        return QCoreApplication::exec();
    }
    std::fprintf(stderr, "unknown helper command\n");
    return 2;
}

} // namespace mscan
