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

// What the measure found of the key it was to try at the first wait (--timeout-answer).
enum class FirstDrawingAnswer : uint8_t {
    untold,    // no key tried, or the module neither answered nor asked again
    answered,  // the key is an answer of the module
    refused,   // the module asked for another key: the key is no answer of it
};

// What a measure of the first drawing found.
struct FirstDrawing {
    bool measured = false;  // the module drew a first frame: `size` is what it spans
    DrawingSize size;
    FirstDrawingAnswer answer = FirstDrawingAnswer::untold;
    SessionResult result;  // how the measuring run ended
};

// True when the measuring run ended as a module that misbehaves ends (the
// watchdog, a forbidden call, Ctrl-C): the module is not run again, and
// `result` is the run's end.
bool first_drawing_misbehaved(const FirstDrawing& drawing);

// Runs `module` (the trial's copy: its initialisers have run, in the trial)
// on a blank screen of `columns` x `rows` with the cursor at the top left,
// without a trace, in this process, up to its first wait for a key (or its
// end), and tells what its drawing spans by then. With `answer_key` (0:
// none) the module is then handed that key, to tell whether it answers with
// it. The watchdog and the crash of `options` hold as in any run: a crash
// there ends the process as the run's would.
FirstDrawing first_drawing_measure(SessionModule& module, const SessionRunOptions& options, int16_t columns,
                                   int16_t rows, uint8_t answer_key = 0);
