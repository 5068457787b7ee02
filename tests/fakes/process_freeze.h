#pragma once
// The freeze of a whole process that a backend brings about when its reader thread, cancelled
// asynchronously, dies holding the allocator's lock: from then on every thread waits for good at its
// next allocation, and only SIGKILL ends the process.

#include <functional>

namespace mscan::testing {

// Freezes this process and never returns; the calling thread is the first to wait. `frozen` runs on it
// once the freeze holds, and must not allocate.
[[noreturn]] void freezeProcess(const std::function<void()>& frozen);

} // namespace mscan::testing
