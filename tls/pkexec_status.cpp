#include "tls/pkexec_status.h"

namespace mscan::pkexecStatus {

namespace {

// pkexec's messages are not translated. Without a polkit daemon to ask (a container, a system
// without polkit running) pkexec cannot even reach the authority: no one can be asked either.
constexpr std::string_view noAgentMessage = "No authentication agent found";
constexpr std::string_view noAuthorityMessage = "Error getting authority";
constexpr std::string_view notAuthorisedMessage = "Not authorized";

bool says(std::string_view output, std::string_view message) {
    return output.find(message) != std::string_view::npos;
}

} // namespace

TrustFailure failure(int exitStatus, std::string_view output) {
    if (exitStatus == dismissedStatus)
        return says(output, notAuthorisedMessage) ? TrustFailure::notAuthorised
                                                  : TrustFailure::promptDismissed;
    if (exitStatus == refusedStatus && (says(output, noAgentMessage) || says(output, noAuthorityMessage)))
        return TrustFailure::noAgent;
    if (exitStatus == refusedStatus && says(output, notAuthorisedMessage)) return TrustFailure::notAuthorised;
    // 127 without either message: pkexec could not start the helper, which its message explains.
    return TrustFailure::helperFailed;
}

} // namespace mscan::pkexecStatus
