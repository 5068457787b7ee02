#pragma once
// Where this copy of the program lives and where the user's folders are, as the installation
// steps see them. The running process fills it in with current(); a test describes a layout of
// its own under a temporary folder.

#include <filesystem>

namespace mscan::Setup {

struct Places {
    // The running bundle (the folder ending in ".app"); empty when the executable is not in one.
    std::filesystem::path bundle;
    // The running executable, inside `bundle`.
    std::filesystem::path executable;
    // The current user's home folder.
    std::filesystem::path home;
    // The machine-wide Applications folder, used when the user may write to it.
    std::filesystem::path applications{"/Applications"};

    // This process: its bundle and executable from /proc/self/exe, $HOME (or the account's home
    // folder when HOME is not set).
    static Places current();
};

} // namespace mscan::Setup
