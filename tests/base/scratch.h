#pragma once
// Scratch folders and an unprivileged child process for tests that touch the file system.
// Header-only, so that the tests of the core can use it too.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mscan::scratch {

// A fresh folder under the temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mscan-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
        // Open to other users, so that an unprivileged child (below) can reach what it is given.
        chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken write permission away from a folder: give it back first.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process to which file permissions apply: the test's own user, or, when the
// tests run as root (who passes every permission check), the user "nobody", to whom `owned` paths are
// given first. Returns what `body` returned (keep it below 250), or -1 when the child did not run.
inline int asUnprivileged(const std::vector<std::filesystem::path>& owned, const std::function<int()>& body) {
    constexpr uid_t nobody = 65534;
    const bool root = geteuid() == 0;
    if (root) {
        for (const auto& p : owned) {
            if (lchown(p.c_str(), nobody, nobody) != 0) return -1;
        }
    }
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                     setresuid(nobody, nobody, nobody) != 0)) {
            _exit(250);
        }
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 250 ? WEXITSTATUS(status) : -1;
}

} // namespace mscan::scratch
