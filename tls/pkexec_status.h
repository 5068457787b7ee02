#pragma once
// What a pkexec run that did not succeed means for the user.

#include "tls/trust_failure.h"

#include <string_view>

namespace mscan::pkexecStatus {

// pkexec's own statuses are 126 (the prompt was dismissed, or not authorised) and 127 (not
// authorised, no authentication agent, or no polkit authority at all); its message tells them apart. Any
// other non-zero status is the helper's, and so is a 127 that names neither.
inline constexpr int dismissedStatus = 126;
inline constexpr int refusedStatus = 127;

TrustFailure failure(int exitStatus, std::string_view output);

} // namespace mscan::pkexecStatus
