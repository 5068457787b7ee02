#pragma once
// What a test reads back from an event log: its messages in order, without their time stamps.

#include "base/files.h"
#include "base/text.h"
#include "tests/fakes/file_text.h"

#include <filesystem>
#include <string>
#include <vector>

namespace mscan::testing {

inline std::vector<std::string> logMessages(const std::filesystem::path& file) {
    std::vector<std::string> messages;
    for (const auto& line : text::split(testFile::text(file).value_or(""), "\n", true)) {
        auto at = line.find(" ms: ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return messages;
}

} // namespace mscan::testing
