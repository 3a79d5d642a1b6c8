// How much room a module's first drawing takes, found out before anything is
// drawn on the terminal, so that a bar that would not fit after the cursor
// can start on a fresh line instead of wrapping.
#pragma once

#include <cstdint>

#include "board/session/session.h"

// The cells a drawing spans from the cursor it started at: columns to the
// right (the cursor's own included) and rows down (the cursor's row included).
struct DrawingSize {
    int16_t columns = 0;
    int16_t rows = 0;
};

// How long the module has to reach its first wait for a key.
inline constexpr int FIRST_DRAWING_TIMEOUT_MS = 1000;

// Runs `module` once in a child process on a blank screen of `columns` x
// `rows` with the cursor at the top left, without a trace, up to its first
// wait for a key (or its end), and gives what its drawing spans by then; with
// `confine`, the child is confined before the module runs there. The
// module's run in this process is untouched. False, and `size` as it was,
// when the child gives no answer in FIRST_DRAWING_TIMEOUT_MS or fails.
bool first_drawing_measure(const SessionModule& module, const SessionRunOptions& options, bool confine,
                           int16_t columns, int16_t rows, DrawingSize& size);
