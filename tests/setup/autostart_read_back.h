#pragma once
// The autostart entry as the desktop reads it back: the desktop's own checker must accept it, and
// then the command the session starts and the two switches that keep it from starting.

#include "base/process.h"
#include "tests/base/scratch.h"
#include "tests/setup/desktop_exec.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mscan::testing {

struct AutostartReadBack {
    std::vector<std::string> command;
    bool hidden = false;        // Hidden=true
    bool gnomeDisabled = false; // X-GNOME-Autostart-enabled=false
};

inline AutostartReadBack readAutostart(const std::filesystem::path& file) {
    auto validated = process::run("/usr/bin/desktop-file-validate", {file.string()});
    EXPECT_TRUE(validated.started) << validated.error;
    EXPECT_EQ(validated.exitStatus, 0) << validated.output;
    const std::string entry = scratch::readFile(file);
    AutostartReadBack back;
    if (auto exec = entryValue(entry, "Exec"))
        back.command = parseExec(*exec).value_or(std::vector<std::string>{});
    back.hidden = entryValue(entry, "Hidden") == "true";
    back.gnomeDisabled = entryValue(entry, "X-GNOME-Autostart-enabled") == "false";
    return back;
}

} // namespace mscan::testing
