// Parts of `board run` below the terminal: how a run's end becomes an exit
// status, with and without --exit-status, and the first drawing of every
// build measured with the trial's copy of the module before anything is drawn,
// and a file that ends the process trying it refused.
#include "board/terminal/run_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "board/confine/confine.h"
#include "board/frontend/frontend_bounds.h"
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

// What a measure in a child of the test reports: whether the file was
// tried, whether a first drawing came, and its size.
struct MeasureReport {
    bool tried = false;
    bool measured = false;
    DrawingSize size;
};

// Tries the module file at `path` and measures its first drawing with the
// trial's copy as board run does, in a child of the test (confined there when
// `confine` says, so that the test is not); false with `error` when the file
// is refused, and `measured` whether a size came.
bool first_drawing_of(const std::string& path, const SessionRunOptions& options, bool confine, DrawingSize& size,
                      bool& measured, std::string& error) {
    int report[2];
    if (pipe(report) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        MeasureReport found;
        std::string why;
        ModuleImage image;
        SessionModule module;
        found.tried = loader_image_take(path, image, why) && session_load_image(image, module, why) &&
                      (!confine || confine_enter(ConfineOptions{}, why)) &&
                      session_trial_initialise(module, path, confine, why);
        if (found.tried) {
            const FirstDrawing drawing = first_drawing_measure(module, options, 80, 25);
            found.measured = drawing.measured;
            found.size = drawing.size;
        }
        if (write(report[1], &found, sizeof found) != static_cast<ssize_t>(sizeof found) ||
            write(report[1], why.data(), why.size()) < 0)
            _exit(1);
        _exit(0);
    }
    close(report[1]);
    MeasureReport found;
    const bool heard = read(report[0], &found, sizeof found) == static_cast<ssize_t>(sizeof found);
    char text[512];
    const ssize_t count = read(report[0], text, sizeof text);
    if (count > 0) error.assign(text, static_cast<size_t>(count));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    measured = found.measured;
    if (found.measured) size = found.size;
    return heard && found.tried;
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
    // As board run maps it: in the bounded child that tries the file before it runs it.
    FrontendBounds bounds;
    bounds.command = "run";
    bounds.trial_path = zeroed;
    testing::internal::CaptureStderr();
    const int status = frontend_bounded(bounds, [&zeroed] {
        ModuleImage image;
        SessionModule module;
        std::string error;
        if (!loader_image_take(zeroed, image, error) || !session_load_image(image, module, error)) return 9;
        frontend_bounded_tried();
        return 0;
    });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said.rfind("board run: " + zeroed + ": not a module: it ends the process that loads it (", 0), 0u) << said;
    std::remove(zeroed.c_str());
}

}  // namespace
