#pragma once
// The alerts of the layers below the user interface (the trust question and its warning), shown
// with Look::alert. Main thread.

#include "tls/alerts.h"

namespace mscan {

class LookAlerts final : public Alerts {
public:
    int alert(const std::string& message, const std::string& info, const std::vector<std::string>& buttons,
              bool warning) override;
    // Raises the application's active window, if it has one; the system's password prompt then
    // does not open behind it.
    void activate() override;
};

} // namespace mscan
