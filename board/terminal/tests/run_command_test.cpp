// Parts of `board run` below the terminal: how a run's end becomes an exit
// status, with and without --exit-status, and the first drawing of every
// build measured in the module's trial process before anything is drawn.
#include "board/terminal/run_command.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "board/terminal/first_drawing.h"
#include "testkit/bar_tables.h"
#include "testkit/module_cut.h"

namespace {

TEST(RunExitStatus, TheAnswersPlaceAmongTheLettersOrWhatTheEndSays) {
    struct Case {
        FrontendExit end;
        char answer;
        const char* letters;
        int status;
    };
    const Case cases[] = {
        {FrontendExit::answered, 'n', "", 0},
        {FrontendExit::no_answer, 0, "", 1},
        {FrontendExit::refused, 0, "", 2},
        {FrontendExit::interrupted, 0, "", 130},
        {FrontendExit::gave_up, 0, "", 255},
        {FrontendExit::answered, 'y', "yn", 0},
        {FrontendExit::answered, 'n', "yn", 1},
        {FrontendExit::answered, 'c', "jnc", 2},
        {FrontendExit::answered, 'n', "YN", 1},  // upper or lower case alike
        {FrontendExit::answered, 'c', "jn", 255},  // an answer not among the letters
        {FrontendExit::no_answer, 0, "yn", 255},
        {FrontendExit::refused, 0, "yn", 255},
        {FrontendExit::interrupted, 0, "yn", 255},
        {FrontendExit::gave_up, 0, "yn", 255},
    };
    for (const Case& c : cases) {
        const RunEnd end{c.end, static_cast<uint8_t>(c.answer)};
        EXPECT_EQ(run_exit_status(end, c.letters), c.status)
            << static_cast<int>(c.end) << " " << c.answer << " with \"" << c.letters << "\"";
    }
}

// Measures the first drawing of the module file at `path` in its trial process; false
// with `error` when the file is refused, and `measured` whether a size came.
bool first_drawing_of(const std::string& path, const SessionRunOptions& options, bool confine, DrawingSize& size,
                      bool& measured, std::string& error) {
    ModuleImage image;
    if (!loader_image_take(path, image, error)) return false;
    SessionTrial trial;
    const bool tried =
        first_drawing_start(image, options, confine, 80, 25, trial, error) && session_trial_mapped(trial, error);
    loader_image_release(image);
    if (tried) {
        measured = first_drawing_finish(trial, size);
        session_trial_end(trial);
    }
    return tried;
}

TEST(FirstDrawing, EveryBuildsBarIsMeasuredInItsTrialProcess) {
    for (const BarBuild& build : BAR_BUILDS) {
        for (bool elite : {false, true}) {
            const std::string path = std::string(LIGHTBAR_MODULE_DIR) + "/" + build.module + ".so";
            SessionRunOptions options;
            if (elite) options.arguments = {"ELITE"};
            DrawingSize size;
            bool measured = false;
            std::string error;
            ASSERT_TRUE(first_drawing_of(path, options, false, size, measured, error)) << error;
            ASSERT_TRUE(measured) << build;
            EXPECT_EQ(size.columns, build.texts->end_offset) << build << (elite ? " ELITE" : "");
            EXPECT_EQ(size.rows, 1) << build;
            // Confined there, the same: the filter lets a bar's run through.
            DrawingSize again;
            bool measured_again = false;
            ASSERT_TRUE(first_drawing_of(path, options, true, again, measured_again, error)) << error;
            ASSERT_TRUE(measured_again) << build;
            EXPECT_EQ(again.columns, size.columns) << build;
        }
    }
}

TEST(FirstDrawing, AFileThatEndsItsTrialProcessIsRefusedAsAnyTrialRefusesIt) {
    // What an interrupted copy leaves: the checks before mapping pass, mapping it crashes.
    const std::string zeroed = module_cut_zero_tail(std::string(LIGHTBAR_MODULE_DIR) + "/bar-jnc.so",
                                                    testing::TempDir() + "first_drawing_zeroed_" +
                                                        std::to_string(getpid()) + ".so");
    DrawingSize size;
    bool measured = false;
    std::string error;
    EXPECT_FALSE(first_drawing_of(zeroed, SessionRunOptions{}, false, size, measured, error));
    EXPECT_EQ(error.rfind(zeroed + ": not a module: it ends the process that loads it (", 0), 0u) << error;
    std::remove(zeroed.c_str());
}

}  // namespace
