#include "board/frontend/frontend_bounds.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "board/frontend/frontend_report.h"

namespace {

// The child while the parent waits, for the signals it passes on.
volatile sig_atomic_t frontend_bounded_child = 0;
// The last signal passed on, by which the parent ends too.
volatile sig_atomic_t frontend_bounded_passed = 0;

// The signals that end a process, which the parent passes on to the child:
// the child ends by them as the parent was asked to, handing back what it
// holds. Ctrl-C's SIGINT reaches the whole foreground group: the child alone answers it.
constexpr std::array<int, 11> FRONTEND_BOUNDED_PASSED = {SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV, SIGBUS, SIGFPE,
                                                         SIGILL,  SIGABRT, SIGUSR1, SIGUSR2, SIGALRM};

// A signal to the parent goes to the child; once only, so that a fault of the parent's own ends it.
void frontend_bounded_pass_on(int signal_number) {
    frontend_bounded_passed = signal_number;
    if (frontend_bounded_child > 0) kill(frontend_bounded_child, signal_number);
}

}  // namespace

int frontend_bounded(const FrontendBounds& bounds, const std::function<int()>& body) {
    if (bounds.limits.cpu_s == 0 && bounds.limits.memory_bytes == 0) return body();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return body();
    if (child == 0) {
        std::string error;
        if (!confine_limit(bounds.limits, error)) {
            frontend_complain(bounds.command, error);
            _exit(static_cast<int>(FrontendExit::refused));
        }
        const int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    frontend_bounded_child = child;
    struct sigaction pass_on {};
    pass_on.sa_handler = &frontend_bounded_pass_on;
    pass_on.sa_flags = SA_RESETHAND;
    sigemptyset(&pass_on.sa_mask);
    for (const int signal_number : FRONTEND_BOUNDED_PASSED) sigaction(signal_number, &pass_on, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    frontend_bounded_child = 0;
    // Asked to end, the parent ends by that signal once the child has, as one process would
    // (a sanitizer's handler in the child may have made its end an exit).
    const int passed = frontend_bounded_passed;
    if (passed != 0) {
        if (bounds.hand_back) bounds.hand_back();
        std::signal(passed, SIG_DFL);
        raise(passed);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (bounds.hand_back) bounds.hand_back();
    switch (confine_end_of(bounds.limits, status, usage)) {
    case ConfineBound::cpu:
        frontend_complain(bounds.command, "the module was stopped: it spent its " + std::to_string(bounds.limits.cpu_s) +
                                              " s of CPU time (twice --watchdog and a second) and blocked the watchdog");
        return bounds.cpu_status;
    case ConfineBound::memory:
        // The same line as a crash with the memory used up says (session_crash).
        frontend_complain(bounds.command, "the module ran out of memory (--max-memory)");
        return bounds.memory_status;
    case ConfineBound::none: break;
    }
    // Ended by another signal: so is the parent, as the child's end would have ended it.
    std::signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
}
