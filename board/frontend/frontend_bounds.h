// A front end's run under the kernel's bounds (confine_limits.h), in a child
// process: the kernel may kill the child outright (a module that blocked
// every signal past its CPU bound, or that took all its memory), and the
// parent, which runs no module code, hands back what the child held (the
// terminal), says why it ended and exits with the status of that end.
//
//   FrontendBounds bounds;
//   bounds.command = "script";
//   bounds.limits = limits;  // and the statuses of the bounds' ends
//   return frontend_bounded(bounds, [&] { return script_main(...); });
#pragma once

#include <functional>
#include <string>

#include "board/confine/confine_limits.h"
#include "board/session/session.h"

struct FrontendBounds {
    const char* command = nullptr;  // "run": the lines read "board run: ..."
    ConfineLimits limits;
    int cpu_status = 0;             // the exit status when the CPU bound ended the child
    int memory_status = 0;          // when it died with its memory used up
    std::function<void()> hand_back;  // in the parent, after a death by a signal; may be empty, does nothing
                                      // where the child handed back itself
    // The module file the child tries first, mapping it and running its
    // initialisers, before it touches anything of the user's; empty: no trial.
    // Until the child marks the trial passed (frontend_bounded_tried), a
    // death by a signal is the file's (it is no module), and so is a trial
    // longer than trial_limit_ms (the child is killed then); either is said
    // in the trial's words and ends with refused_status.
    std::string trial_path;
    // What the parent does while the child works, right after the fork (it
    // runs no module code): host work that the child would otherwise wait
    // for, handed over by a pipe of the caller's. Empty: nothing.
    std::function<void()> beside;
    int trial_limit_ms = SESSION_TRIAL_LIMIT_MS;
    int refused_status = 2;
};

// Runs `body` in a child process bound by `bounds.limits` and returns its
// exit status. When a bound's signal ended the child, the parent hands back,
// says so and returns that bound's status; another signal that ended it
// ends the parent alike, after the hand-back. Without a bound or a trial, or
// when no child can be forked and there is no trial, `body` runs in the
// calling process; with a trial, a failed fork refuses the file.
int frontend_bounded(const FrontendBounds& bounds, const std::function<int()>& body);

// In the child of frontend_bounded: the trial of bounds.trial_path passed, so
// that the child's end from now on is the run's. Does nothing elsewhere, or twice.
void frontend_bounded_tried();
