#pragma once
// Some SANE backends end their reader thread with an asynchronous cancel: a thread cancelled while it
// runs in the allocator dies holding the allocator's lock, and from then on every thread of the
// process waits for good at its next allocation (the agent then ends the helper for its silence, and
// the scan is lost). A reader that waits in the kernel, on a full pipe or in a sleep, holds no such
// lock, so a helper lets the backend's threads get there before it asks the backend to cancel.

#include <chrono>

namespace mscan::sane {

// How long a helper lets the backend's threads settle before a cancel, at the most: a reader gets to
// its first wait within a fraction of this, and one that computes for longer is cancelled anyway.
inline constexpr std::chrono::milliseconds settleLimit{200};

// Waits until every other thread of this process is off the processor (waiting in the kernel,
// stopped, or gone), at most `limit`; false when one still ran at the end.
bool otherThreadsSettle(std::chrono::milliseconds limit);

} // namespace mscan::sane
