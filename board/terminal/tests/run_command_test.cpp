// Parts of `board run` below the terminal: how a run's end becomes an exit
// status, with and without --exit-status, and the first drawing of every
// build measured in a child before anything is drawn.
#include "board/terminal/run_command.h"

#include <string>

#include <gtest/gtest.h>

#include "board/terminal/first_drawing.h"
#include "testkit/bar_tables.h"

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

TEST(FirstDrawing, EveryBuildsBarIsMeasuredInAChildAndTheModuleStaysFresh) {
    for (const BarBuild& build : BAR_BUILDS) {
        for (bool elite : {false, true}) {
            SessionModule module;
            std::string error;
            ASSERT_TRUE(session_load(std::string(LIGHTBAR_MODULE_DIR) + "/" + build.module + ".so", module, error))
                << error;
            SessionRunOptions options;
            if (elite) options.arguments = {"ELITE"};
            DrawingSize size;
            ASSERT_TRUE(first_drawing_measure(module, options, false, 80, 25, size)) << build;
            EXPECT_EQ(size.columns, build.texts->end_offset) << build << (elite ? " ELITE" : "");
            EXPECT_EQ(size.rows, 1) << build;
            // A second measure, in a confined child, finds the same: the child's run left this
            // process's module as it was, and the filter lets a bar's run through.
            DrawingSize again;
            ASSERT_TRUE(first_drawing_measure(module, options, true, 80, 25, again)) << build;
            EXPECT_EQ(again.columns, size.columns) << build;
            session_unload(module);
        }
    }
}

}  // namespace
