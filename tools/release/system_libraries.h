#pragma once
// The libraries a release leaves to the system it runs on, each group with the reason. Every other
// library its code needs travels inside the bundle.

#include <string>
#include <string_view>
#include <vector>

namespace mscan::release {

struct SystemLibraryGroup {
    std::string_view why;
    // Library names as the loader asks for them, with the shell's wildcards.
    std::vector<std::string_view> names;
};

const std::vector<SystemLibraryGroup>& systemLibraryGroups();

// `name` (as an object's DT_NEEDED says it) is one of the system's.
bool isSystemLibrary(const std::string& name);

} // namespace mscan::release
