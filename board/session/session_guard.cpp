#include "board/session/session_guard.h"

#include <sys/time.h>
#include <ucontext.h>

SessionGuard* session_guard = nullptr;

namespace {

bool session_guard_installed = false;

// The instruction the signal interrupted; 0 when not known.
uintptr_t session_guard_instruction(const void* context) {
    if (context == nullptr) return 0;
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(machine->pc);
#endif
}

// True when the interrupted instruction is the module's own code.
bool session_guard_in_module(const SessionGuard& guard, const void* context) {
    const uintptr_t at = session_guard_instruction(context);
    return at >= guard.code_begin && at < guard.code_end;
}

// SIGPROF: one look at the running module.
void session_guard_look(int, siginfo_t*, void* context) {
    SessionGuard* guard = session_guard;
    if (guard == nullptr) return;
    const bool in_module = session_guard_in_module(*guard, context);
    // A stop requested while the host was running is carried out here if the module never enters
    // the host again.
    if (guard->stop != static_cast<sig_atomic_t>(SessionGuardStop::none)) {
        if (in_module) siglongjmp(guard->escape, 1);
        return;
    }
    if (guard->watchdog_ms == 0) return;
    // Quiet time must be unbroken: a look outside the module's code, or any host entry since the
    // last look, restarts it. With a 2000 ms watchdog, the 20th quiet look in a row ends the run.
    if (!in_module || guard->host_entries != guard->entries_seen) {
        guard->entries_seen = guard->host_entries;
        guard->quiet_ms = 0;
        return;
    }
    guard->quiet_ms += SESSION_GUARD_TICK_MS;
    if (guard->quiet_ms >= guard->watchdog_ms) {
        guard->stop = static_cast<sig_atomic_t>(SessionGuardStop::watchdog);
        // The mask saved by sigsetjmp comes back with this jump; otherwise SIGPROF would stay
        // blocked after leaving its handler.
        siglongjmp(guard->escape, 1);
    }
}

// SIGXCPU: the process spent the soft part of its CPU bound (confine_limit),
// which a module that stopped the looks' timer or blocked SIGPROF reaches:
// the running module is ended as the watchdog ends it, at once when it is in
// its own code, otherwise at its next entry into the host or the next look.
void session_guard_over_budget(int, siginfo_t*, void* context) {
    SessionGuard* guard = session_guard;
    if (guard == nullptr) return;
    guard->stop = static_cast<sig_atomic_t>(SessionGuardStop::cpu_bound);
    if (session_guard_in_module(*guard, context)) siglongjmp(guard->escape, 1);
}

// Sets the CPU-time timer of the looks: every tick, or off.
void session_guard_timer(bool on) {
    constexpr suseconds_t TICK_US = SESSION_GUARD_TICK_MS * 1000;
    const itimerval timer{{0, on ? TICK_US : 0}, {0, on ? TICK_US : 0}};
    setitimer(ITIMER_PROF, &timer, nullptr);
}

}  // namespace

void session_guard_install() {
    if (session_guard_installed) return;
    struct sigaction look{};
    look.sa_sigaction = &session_guard_look;
    look.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&look.sa_mask);
    sigaction(SIGPROF, &look, nullptr);
    struct sigaction over{};
    over.sa_sigaction = &session_guard_over_budget;
    over.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&over.sa_mask);
    sigaction(SIGXCPU, &over, nullptr);
    session_guard_installed = true;
}

void session_guard_arm(SessionGuard& guard) {
    guard.entries_seen = guard.host_entries;
    guard.quiet_ms = 0;
    session_guard_install();
    session_guard = &guard;
    session_guard_timer(true);
}

void session_guard_disarm() {
    session_guard_timer(false);
    session_guard = nullptr;
}

void session_guard_entered() {
    SessionGuard* guard = session_guard;
    if (guard == nullptr) return;
    guard->host_entries = guard->host_entries + 1;
    if (guard->stop != static_cast<sig_atomic_t>(SessionGuardStop::none)) siglongjmp(guard->escape, 1);
}

void session_guard_leave() {
    siglongjmp(session_guard->escape, 1);
}

bool session_guard_request_stop(const void* context) {
    SessionGuard* guard = session_guard;
    if (guard == nullptr) return false;
    // The first reason stands: an interrupt does not replace a watchdog stop already recorded.
    if (guard->stop == static_cast<sig_atomic_t>(SessionGuardStop::none))
        guard->stop = static_cast<sig_atomic_t>(SessionGuardStop::interrupt);
    if (session_guard_in_module(*guard, context)) siglongjmp(guard->escape, 1);
    return true;
}

bool session_guard_forbid(int number, uint32_t arch) {
    SessionGuard* guard = session_guard;
    if (guard == nullptr) return false;
    guard->forbidden_call = number;
    guard->forbidden_arch = arch;
    guard->stop = static_cast<sig_atomic_t>(SessionGuardStop::forbidden);
    siglongjmp(guard->escape, 1);
}
