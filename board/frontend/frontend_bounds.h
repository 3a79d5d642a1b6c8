// A front end's run under the kernel's bounds (confine_limits.h), in a child
// process: the kernel may kill the child outright (a module that blocked
// every signal past its CPU bound, or that took all its memory), and the
// parent, which runs no module code, hands back what the child held (the
// terminal), says why it ended and exits with the status of that end.
//
//   FrontendBounds bounds{"script", limits, watchdog_status, memory_status, {}};
//   return frontend_bounded(bounds, [&] { return script_main(...); });
#pragma once

#include <functional>

#include "board/confine/confine_limits.h"

struct FrontendBounds {
    const char* command = nullptr;  // "run": the lines read "board run: ..."
    ConfineLimits limits;
    int cpu_status = 0;             // the exit status when the CPU bound ended the child
    int memory_status = 0;          // when it died with its memory used up
    std::function<void()> hand_back;  // in the parent, after a death by a signal; may be empty, does nothing
                                      // where the child handed back itself
};

// Runs `body` in a child process bound by `bounds.limits` and returns its
// exit status. When a bound's signal ended the child, the parent hands back,
// says so and returns that bound's status; another signal that ended it
// ends the parent alike, after the hand-back. Without a bound, or when no
// child can be forked, `body` runs in the calling process.
int frontend_bounded(const FrontendBounds& bounds, const std::function<int()>& body);
