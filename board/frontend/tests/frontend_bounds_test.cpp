// The bounded child that tries a module file before it runs it: how the
// parent tells the child's end before the trial passed from its end after.
#include "board/frontend/frontend_bounds.h"

#include <csignal>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(FrontendBounds, AnEndBeforeTheTrialPassedIsTheFilesAndOneAfterItIsTheRuns) {
    const pid_t test = getpid();
    struct Case {
        const char* name;
        std::function<int()> body;
        int status;
        std::string said;
    };
    const std::string refusal = "board run: x.so: not a module: ";
    const Case cases[] = {
        {"a crash in the trial", [] { raise(SIGSEGV); return 0; }, 2,
         refusal + "it ends the process that loads it (SIGSEGV)\n"},
        {"a spin in the trial", [] { for (;;) pause(); return 0; }, 2,
         refusal + "it does not finish loading within 200 ms\n"},
        // The child said why itself and exited.
        {"an exit in the trial", [] { return 3; }, 3, ""},
        {"an exit after the trial", [] { frontend_bounded_tried(); return 4; }, 4, ""},
        {"a spin after the trial passed is the run's", [] {
             frontend_bounded_tried();
             usleep(300000);
             return 5;
         }, 5, ""},
        // Without any bound the trial still runs in a child, never in the process that waits.
        {"the trial runs in a child", [test] { return getpid() != test ? 0 : 1; }, 0, ""},
    };
    for (const Case& c : cases) {
        FrontendBounds bounds;
        bounds.command = "run";
        bounds.trial_path = "x.so";
        bounds.trial_limit_ms = 200;
        testing::internal::CaptureStderr();
        const int status = frontend_bounded(bounds, c.body);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

}  // namespace
