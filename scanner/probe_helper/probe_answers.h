#pragma once
// The probe helper's answer to one request of the agent: the backends in order, each one's
// listing written as soon as it is had (probe_protocol.h).

#include "scanner/backend_loader/backend_library.h"

#include <memory>
#include <vector>

namespace mscan::ProbeAnswers {

// Writes the reports to the descriptor `reports`; the process ends when the agent is gone.
void answer(int reports, std::vector<std::unique_ptr<BackendLibrary>>& backends, bool localOnly);

} // namespace mscan::ProbeAnswers
