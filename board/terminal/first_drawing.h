// How much room a module's first drawing takes, found out before anything is
// drawn on the terminal, so that a bar that would not fit after the cursor
// can start on a fresh line instead of wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "board/session/session.h"

// The cells a drawing spans from the cursor it started at: columns to the
// right (the cursor's own included) and rows down (the cursor's row included).
struct DrawingSize {
    int16_t columns = 0;
    int16_t rows = 0;
};

// How long the module has to reach its first wait for a key, and then to
// answer the key it is tried with.
inline constexpr int FIRST_DRAWING_TIMEOUT_MS = 1000;

// What the trial found of the key it was to try at the first wait (--timeout-answer).
enum class FirstDrawingAnswer : uint8_t {
    untold,    // no key tried, or the module neither answered nor asked again in time
    answered,  // the key is an answer of the module
    refused,   // the module asked for another key: the key is no answer of it
};

// Starts the trial of the module of `image` (session_trial_start) whose
// process, once the module is mapped there (session_trial_mapped), runs it
// on a blank screen of `columns` x `rows` with the cursor at the top left,
// without a trace, up to its first wait for a key (or its end), to report
// what its drawing spans by then (first_drawing_finish); with `confine`, that
// process is confined before the module's code runs there (its initialisers
// first). With `answer_key` (0: none) the module is then handed that key, to
// tell whether it answers with it. Nothing of this process is touched by the
// module. False, with `error` saying why, as session_trial_start.
bool first_drawing_start(const ModuleImage& image, const SessionRunOptions& options, bool confine, int16_t columns,
                         int16_t rows, SessionTrial& trial, std::string& error, uint8_t answer_key = 0);

// What the first drawing of a trial started by first_drawing_start spans,
// once session_trial_mapped has said the module is mapped there;
// the trial's process is stopped then (session_trial_stop), for
// session_trial_end to reap once it is gone. False, and `size` as it was,
// when no answer came in FIRST_DRAWING_TIMEOUT_MS or the run there failed.
// With `answer`, what came of the trial's answer key is told there as well.
bool first_drawing_finish(SessionTrial& trial, DrawingSize& size, FirstDrawingAnswer* answer = nullptr);
