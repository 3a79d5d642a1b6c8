// The guard of a running module: a watchdog that ends a module which runs
// its own code too long without entering the host, a stop that a signal
// handler may ask for (board run's Ctrl-C) which takes effect even while the
// module never calls the host, and the end of a confined module that made a
// system call it may not (the confinement's SIGSYS handler, board/confine).
//
// The guard looks at the module on SIGPROF, every SESSION_GUARD_TICK_MS of
// the process's CPU time, so a prompt that waits costs no look at all. It
// leaves the module (siglongjmp to `escape`) only where that is safe: while
// the interrupted instruction is the module's own code (a module calls no
// library, so it holds no lock), or at the entry of a host operation.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstdint>

// How often the guard looks, in CPU time of the process.
inline constexpr int SESSION_GUARD_TICK_MS = 100;

// Why the guard left the module; none while it runs on.
enum class SessionGuardStop : uint8_t {
    none,
    watchdog,   // the module ran its own code for the watchdog time without entering the host
    interrupt,  // a stop was asked for (Ctrl-C)
    forbidden,  // a confined module made a system call it may not
    cpu_bound,  // the process spent the soft part of its CPU bound (SIGXCPU): a module that defeated the looks
};

struct SessionGuard {
    uintptr_t code_begin = 0;  // the module's own code: [code_begin, code_end)
    uintptr_t code_end = 0;
    uint32_t watchdog_ms = 0;  // 0: no watchdog
    volatile sig_atomic_t host_entries = 0;  // counted at every entry into a host operation
    volatile sig_atomic_t stop = 0;          // a SessionGuardStop asked for or carried out
    sig_atomic_t entries_seen = 0;           // host_entries at the last look
    uint32_t quiet_ms = 0;                   // CPU time in the module's own code since it last entered the host
    volatile sig_atomic_t forbidden_call = -1;  // the forbidden system call's number, once stopped for it
    volatile uint32_t forbidden_arch = 0;       // its architecture (AUDIT_ARCH_*), as the kernel gave it
    sigjmp_buf escape;                       // where the run goes when the guard leaves the module
};

// The guard of the running module; null while none runs.
extern SessionGuard* session_guard;

// Installs the handlers of the looks (SIGPROF) and of the CPU bound's
// warning (SIGXCPU, which ends the running module as the watchdog does),
// once for the process's life: a confined process may not change them
// afterwards (the filter refuses it, so that a module cannot either), and
// without a running guard they do nothing.
void session_guard_install();

// Makes `guard` the running module's guard and starts the looks. The caller
// has set `escape` (sigsetjmp with the signal mask saved) and the fields above it.
void session_guard_arm(SessionGuard& guard);

// Stops the looks; no guard runs afterwards.
void session_guard_disarm();

// At the entry of every host operation: counts the entry, and leaves the
// module when a stop was asked for. (The operations themselves count through
// the marks of their context, which point into the guard.)
void session_guard_entered();

// Leaves the module for the stop asked for; called by the host operations'
// marks once they see `stop` set, while the guard runs.
[[noreturn]] void session_guard_leave();

// Asks the running module to stop (async-signal-safe; `context` is the
// signal handler's ucontext, or null outside one). The module is left at
// once when `context` shows it in its own code, otherwise at its next entry
// into the host or the next look. False, doing nothing, while no guard runs.
bool session_guard_request_stop(const void* context);

// Leaves the running module for the forbidden system call `number` of
// `arch`, from the SIGSYS handler of a confined process; returns (false),
// doing nothing, only while no guard runs.
bool session_guard_forbid(int number, uint32_t arch);
