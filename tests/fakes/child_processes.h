#pragma once
// The live child processes of this process that run `program` (its file name), each with its
// arguments (without the program itself), read from /proc.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace mscan::testing {

inline std::map<pid_t, std::vector<std::string>> childProcesses(const std::string& program) {
    std::map<pid_t, std::vector<std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (name) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != getpid() || state == 'Z') continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(cmdline, argument, '\0');)
            arguments.push_back(argument);
        if (arguments.empty() || std::filesystem::path(arguments.front()).filename() != program) continue;
        arguments.erase(arguments.begin());
        found[static_cast<pid_t>(std::stoi(entry.path().filename().string()))] = arguments;
    }
    return found;
}

} // namespace mscan::testing
