#pragma once
// Alerts answered with preset button indexes, in order; every alert shown is kept for the test.

#include "tls/alerts.h"

#include <deque>
#include <string>
#include <vector>

namespace mscan::testing {

class FakeAlerts final : public Alerts {
public:
    struct Shown {
        std::string message, info;
        std::vector<std::string> buttons;
        bool warning = false;
    };

    std::deque<int> answers; // the next alert's answer; 0 (the first button) when none is left
    std::vector<Shown> shown;
    int activations = 0;

    int alert(const std::string& message, const std::string& info, const std::vector<std::string>& buttons,
              bool warning) override {
        shown.push_back({message, info, buttons, warning});
        if (answers.empty()) return 0;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void activate() override { ++activations; }
};

} // namespace mscan::testing
