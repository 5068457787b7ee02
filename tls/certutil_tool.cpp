#include "tls/certutil_tool.h"

#include "base/process.h"
#include "base/text.h"

#include <unistd.h>

namespace mscan {

namespace {

// certutil reads a password it needs from this (empty) file instead of a terminal: without one it
// asks again at once on every failed read, writing tens of megabytes a second until it is killed.
constexpr const char* noPassword = "/dev/null";
constexpr std::size_t maxOutputBytes = 4096; // certutil's complaint, not the whole stream of a runaway

} // namespace

bool CertutilTool::exists() const {
    return ::access(program_.c_str(), X_OK) == 0;
}

CertutilTool::Run CertutilTool::list(const NssDatabase& database, const std::string& nickname) const {
    return run({"-L", "-d", database.spec(), "-n", nickname});
}

CertutilTool::Run CertutilTool::add(const NssDatabase& database, const std::string& nickname,
                                    const std::filesystem::path& pemFile) const {
    return run({"-A", "-d", database.spec(), "-f", noPassword, "-t", "C,,", "-n", nickname, "-a", "-i",
                pemFile.string()});
}

CertutilTool::Run CertutilTool::remove(const NssDatabase& database, const std::string& nickname) const {
    return run({"-D", "-d", database.spec(), "-f", noPassword, "-n", nickname});
}

CertutilTool::Run CertutilTool::create(const NssDatabase& database) const {
    return run({"-N", "-d", database.spec(), "-f", noPassword, "--empty-password"});
}

CertutilTool::Run CertutilTool::run(const std::vector<std::string>& arguments) const {
    process::Options options;
    // The listing is read by its English headings.
    options.environment = {{"LC_ALL", "C"}};
    options.timeout = timeout_;
    auto result = process::run(program_, arguments, options);
    Run outcome;
    outcome.started = result.started;
    outcome.ok = result.started && result.exitStatus == 0;
    std::string output = result.started ? result.output : result.error;
    if (!outcome.ok && output.size() > maxOutputBytes) output.resize(maxOutputBytes);
    outcome.output = text::trimWhitespaceAndNewlines(text::fromUtf8Lossy(output));
    return outcome;
}

} // namespace mscan
