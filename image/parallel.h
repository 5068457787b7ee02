#pragma once
// Runs the pieces of one page's work on several cores, on threads that stay for the life of the
// process so that their working buffers serve page after page. The calling thread works too, so the
// work gets done even when no thread can be started.

#include <cstddef>
#include <functional>

namespace mscan::parallel {

// The number of threads to use when the caller asks for 0: one per core this process may run on.
unsigned defaultThreads();
// `asked` threads, or defaultThreads() for 0.
unsigned threadsFor(unsigned asked);

// Calls `piece(i)` once for every i in [0, count), on up to `threads` threads (0: one per core), and
// returns when all are done. False when a piece threw; the other pieces still ran. A piece must not
// call forEach itself: the helpers it would wait for could be the threads already busy with it.
bool forEach(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& piece);

} // namespace mscan::parallel
