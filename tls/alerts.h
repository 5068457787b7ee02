#pragma once
// The modal alerts a lower layer shows (the trust question and its warning, the move offer and
// the uninstaller's question): the shape of the window toolkit's alert, implemented by the user
// interface and answered by a fake in tests.

#include <string>
#include <vector>

namespace mscan {

class Alerts {
public:
    virtual ~Alerts() = default;
    // Shows `message`, `info` (hidden when empty) and `buttons` in order, the first the default;
    // the index of the button pressed, -1 when the alert closed without an answer.
    virtual int alert(const std::string& message, const std::string& info,
                      const std::vector<std::string>& buttons, bool warning) = 0;
    // Brings the application to the front, so that a prompt of the system's is seen.
    virtual void activate() = 0;
};

} // namespace mscan
