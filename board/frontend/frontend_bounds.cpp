#include "board/frontend/frontend_bounds.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// In the child: the write end of the trial's mark, until the mark is written; -1 elsewhere.
int frontend_bounded_mark_fd = -1;

// The signals of a crash, at their default in the child while its trial
// lasts, so that a file that crashes there ends the child by that signal for
// the parent to tell (not through a handler, such as a sanitizer's, that
// would make it an exit); their handling before, put back once the trial passed.
constexpr std::array<int, 4> FRONTEND_BOUNDED_CRASHES = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
std::array<struct sigaction, FRONTEND_BOUNDED_CRASHES.size()> frontend_bounded_crash_actions{};

// A signal to the parent goes to the child; once only, so that a fault of the parent's own ends it.
void frontend_bounded_pass_on(int signal_number) {
    frontend_bounded_passed = signal_number;
    if (frontend_bounded_child > 0) kill(frontend_bounded_child, signal_number);
}

// Moves the calling process off the CPU it runs on, when it may run
// elsewhere: a fork's child is often queued behind its parent there, and
// would wait for all that the parent does beside it.
void frontend_bounded_step_aside() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int here = sched_getcpu();
    if (here < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    CPU_CLR(here, &allowed);
    sched_setaffinity(0, sizeof allowed, &allowed);
}

// What the parent heard of the child's trial.
enum class FrontendTrial : uint8_t {
    passed,   // the child marked it passed: its end is the run's
    ended,    // the child closed the mark unwritten: it ended, or is ending
    overdue,  // no word within the trial's limit
};

// Waits up to bounds.trial_limit_ms for the child's mark on `mark_fd`; the
// signals passed on meanwhile do not cut the wait short.
FrontendTrial frontend_bounded_hear(const FrontendBounds& bounds, int mark_fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounds.trial_limit_ms);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd mark{mark_fd, POLLIN, 0};
        const int ready = poll(&mark, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready == 0 ? FrontendTrial::overdue : FrontendTrial::ended;
        char byte = 0;
        const ssize_t count = read(mark_fd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        return count == 1 ? FrontendTrial::passed : FrontendTrial::ended;
    }
}

// Runs `body` in the child of frontend_bounded, under the bounds, with the
// trial's mark at `mark_fd` (-1: none); never returns.
[[noreturn]] void frontend_bounded_child_run(const FrontendBounds& bounds, const std::function<int()>& body,
                                             int mark_fd) {
    frontend_bounded_mark_fd = mark_fd;
    if (mark_fd >= 0) {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        for (size_t i = 0; i < FRONTEND_BOUNDED_CRASHES.size(); ++i)
            sigaction(FRONTEND_BOUNDED_CRASHES[i], &plain, &frontend_bounded_crash_actions[i]);
    }
    std::string error;
    if (!confine_limit(bounds.limits, error)) {
        frontend_complain(bounds.command, error);
        _exit(static_cast<int>(FrontendExit::refused));
    }
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

void frontend_bounded_tried() {
    if (frontend_bounded_mark_fd < 0) return;
    const char mark = 1;
    if (write(frontend_bounded_mark_fd, &mark, 1) != 1) {
        // The parent is gone: nothing waits for the word.
    }
    close(frontend_bounded_mark_fd);
    frontend_bounded_mark_fd = -1;
    for (size_t i = 0; i < FRONTEND_BOUNDED_CRASHES.size(); ++i)
        sigaction(FRONTEND_BOUNDED_CRASHES[i], &frontend_bounded_crash_actions[i], nullptr);
}

int frontend_bounded(const FrontendBounds& bounds, const std::function<int()>& body) {
    const bool trial = !bounds.trial_path.empty();
    if (!trial && bounds.limits.cpu_s == 0 && bounds.limits.memory_bytes == 0) return body();
    int mark[2] = {-1, -1};
    if (trial && pipe2(mark, O_CLOEXEC) != 0) {
        frontend_complain(bounds.command, bounds.trial_path + ": cannot try the module: " + std::strerror(errno));
        return bounds.refused_status;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0 && trial) {
        frontend_complain(bounds.command, bounds.trial_path + ": cannot try the module: " + std::strerror(errno));
        close(mark[0]);
        close(mark[1]);
        return bounds.refused_status;
    }
    if (child < 0) return body();
    if (child == 0) {
        if (trial) close(mark[0]);
        frontend_bounded_child_run(bounds, body, mark[1]);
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
    if (bounds.beside) {
        frontend_bounded_step_aside();
        bounds.beside();
    }
    FrontendTrial heard = FrontendTrial::passed;
    if (trial) {
        close(mark[1]);
        heard = frontend_bounded_hear(bounds, mark[0]);
        close(mark[0]);
        if (heard == FrontendTrial::overdue) kill(child, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    frontend_bounded_child = 0;
    // Ended before its trial passed: the file is no module, unless the
    // parent was asked to end (it ends alike below) or Ctrl-C ended it.
    if (heard != FrontendTrial::passed && frontend_bounded_passed == 0) {
        if (heard == FrontendTrial::overdue) {
            frontend_complain(bounds.command, session_trial_overdue(bounds.trial_path, bounds.trial_limit_ms));
            return bounds.refused_status;
        }
        if (WIFSIGNALED(status) && WTERMSIG(status) != SIGINT) {
            frontend_complain(bounds.command, session_trial_ended(bounds.trial_path, status));
            return bounds.refused_status;
        }
    }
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
