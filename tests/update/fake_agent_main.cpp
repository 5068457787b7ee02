// A stand-in for a new version of the agent, put into release bundles by the restart tests.
// Started by the updater, it queues as an instance on the session bus like the agent, appends
// "<pid> <arguments>" to the file named by MSCAN_FAKE_AGENT_LOG, and then does what its bundle's
// Contents/Resources/behaviour.txt says: "ready" posts the ready notification and ends; anything
// else stays silent until it is ended (at most a minute, so that none outlives a failed test).

#include "base/files.h"
#include "base/text.h"
#include "core/app_info.h"
#include "platform/instances.h"
#include "platform/notifications.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace mscan;
    QCoreApplication app(argc, argv);
    Instances instances(AppInfo::bundleId());
    instances.join();

    if (const char* logFile = std::getenv("MSCAN_FAKE_AGENT_LOG")) {
        std::ofstream log(logFile, std::ios::app);
        log << getpid();
        for (int i = 1; i < argc; ++i)
            log << ' ' << argv[i];
        log << '\n';
    }
    auto behaviour = files::read(AppInfo::resourcesDir() / "behaviour.txt", 4096);
    if (text::trimWhitespaceAndNewlines(behaviour.content) == "ready") {
        Notifications notifications(AppInfo::bundleId());
        return notifications.post(AppInfo::bundleId() + ".ready") ? 0 : 1;
    }
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
