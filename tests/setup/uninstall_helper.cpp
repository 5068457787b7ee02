// Runs the uninstaller without asking, as the test command of the test build does, on a main
// queue of its own: the process ends when the uninstaller ends it. Exits with 3 when an alert
// was shown, which this way must never do.

#include "base/run_loop.h"
#include "core/app_info.h"
#include "core/log.h"
#include "setup/setup.h"

namespace {

class NoAlerts final : public mscan::Alerts {
public:
    int alert(const std::string&, const std::string&, const std::vector<std::string>&, bool) override {
        ++shown;
        return -1;
    }
    void activate() override {}
    int shown = 0;
};

} // namespace

int main() {
    mscan::RunLoop main;
    mscan::Log log(mscan::AppInfo::logDir());
    NoAlerts alerts;
    bool ended = false;
    mscan::Setup::uninstall(
        false, log, alerts, main, [] {},
        [&] {
            ended = true;
            main.quit();
        });
    main.run();
    if (alerts.shown > 0) return 3;
    return ended ? 0 : 4;
}
