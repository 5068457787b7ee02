#include "tests/fakes/process_freeze.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// How the freeze is made. glibc's fork() takes every lock of the allocator (the arena list and each
// arena) before it makes the child, and gives them back once the child exists. A thread of ours whose
// clone system call waits for good, under a seccomp filter that hands clone to a listener nobody
// answers, therefore holds all of them for good: a real deadlock, the same whatever arena a thread
// allocates from, costing no CPU, and one that SIGKILL ends. What still runs is what never reaches the
// allocator's locks (a thread that sleeps, or allocates only from its own small cache), exactly as
// after the real fault.
//
// Where that cannot hold anybody back, the process stops itself with SIGSTOP instead, the nearest
// thing: when its allocations do not go to glibc's allocator (the sanitizer build replaces it, so
// glibc's locks stop nobody), or when the system refuses the seccomp filter.

namespace mscan::testing {

namespace {

#if defined(__x86_64__)
constexpr unsigned filterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned filterArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned filterArch = 0; // no filter written for this machine: the process stops instead
#endif

constexpr int pending = -2;
constexpr int refused = -1;
constexpr std::size_t blockingAllocation = 64 * 1024; // beyond every thread's own small cache

std::atomic<int> listener{pending};

[[noreturn]] void stopProcess() {
    raise(SIGSTOP);
    for (;;) // should anybody let it go on, this thread still never returns
        pause();
}

bool allocatesWithGlibc() {
    void* libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (!libc) return false;
    bool same = dlsym(libc, "malloc") == dlsym(RTLD_DEFAULT, "malloc");
    dlclose(libc);
    return same;
}

// The seccomp listener of a filter that holds up this thread's clone and clone3; -1 when refused.
int holdUpClones() {
    if (filterArch == 0) return refused;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filterArch, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Unprivileged filters need this; it binds only this thread, which never runs a program.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refused;
    long fd = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    return fd < 0 ? refused : static_cast<int>(fd);
}

// The thread that takes the allocator's locks and keeps them. Its signals are blocked, so that a
// signal for the process goes to a thread that can take it.
void* holdAllocatorLocks(void*) {
    int fd = holdUpClones();
    listener = fd;
    listener.notify_all();
    if (fd < 0) return nullptr;
    pid_t child = fork(); // holds every allocator lock, then waits in clone for good
    // Not reached while the filter stands; if the system let the child be made after all, it must not
    // live on, and this process stops instead.
    if (child == 0) _exit(0);
    stopProcess();
}

} // namespace

[[noreturn]] void freezeProcess(const std::function<void()>& frozen) {
    if (!allocatesWithGlibc()) {
        frozen();
        stopProcess();
    }
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, holdAllocatorLocks, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) listener.wait(pending);
    if (!started || listener == refused) {
        frozen();
        stopProcess();
    }
    // The listener has a notification to read as soon as the thread waits in clone, all locks held.
    pollfd held{listener, POLLIN, 0};
    while (poll(&held, 1, -1) < 0 && errno == EINTR) {
    }
    frozen();
    void* volatile allocation = std::malloc(blockingAllocation); // waits for good
    (void)allocation;
    for (;;)
        pause();
}

} // namespace mscan::testing
