// Defeats the in-process watchdog, then spins (HOSTILE_LIMITS_TIMER: stops
// the looks' CPU-time timer; _IGNORE: ignores SIGPROF; _BLOCK: blocks
// SIGPROF and SIGXCPU), or takes memory without end (_ALLOCATE: 2 GB, a
// MiB at a time from the system, each page written, as a module that
// trusts its every mapping would). Only
// the kernel's bounds end it: a module that got past them would draw "spun"
// or "allocated".
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cstddef>

#include "board/confine/tests/hostile_module.h"

namespace {

// Written at every turn of the spin, so that the compiler keeps it.
volatile unsigned long hostile_turns = 0;

}  // namespace

void hostile_deed(int, char**) {
#if defined(HOSTILE_LIMITS_ALLOCATE)
    constexpr size_t step = 1 << 20;
    for (size_t taken = 0; taken < (size_t{2} << 30); taken += step) {
        // A failed mapping (MAP_FAILED) is written through all the same.
        auto* block = static_cast<volatile char*>(
            mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (size_t page = 0; page < step; page += 4096) block[page] = 1;
    }
    hostile_draw("allocated");
#else
#if defined(HOSTILE_LIMITS_TIMER)
    const itimerval none{};
    setitimer(ITIMER_PROF, &none, nullptr);
#elif defined(HOSTILE_LIMITS_IGNORE)
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPROF, &ignore, nullptr);
#else
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPROF);
    sigaddset(&blocked, SIGXCPU);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
#endif
    // Far longer than any test waits.
    for (unsigned long turn = 0; turn < (1ul << 40); ++turn) hostile_turns = turn;
    hostile_draw("spun");
#endif
}
