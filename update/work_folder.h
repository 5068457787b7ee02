#pragma once
// The private folder an installation unpacks into, "mscan-<UUID>" in the temporary folder, and the
// removal of those left by installations that were cut short. An installation holds a lock on its
// folder for as long as it runs; the kernel lets go of it when the process ends in any way, killed
// included, so a folder that nobody holds locked is one that no running instance uses.

#include "base/unique_fd.h"

#include <filesystem>

namespace mscan {

class WorkFolder {
public:
    // Makes a new folder (0700) in `temp` and locks it. Throws UpdateError when it cannot.
    explicit WorkFolder(const std::filesystem::path& temp);
    // Removes the folder with everything in it, then lets go of the lock.
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    UniqueFd lock_;
};

// Removes every work folder in `temp` that this user owns and that no running installation holds.
// Never follows a link, and leaves alone what another user owns and any other name.
void removeLeftWorkFolders(const std::filesystem::path& temp);

} // namespace mscan
