// The cheapest cursor motion between two cells of the terminal.
#pragma once

#include <cstdint>
#include <string>

#include "board/encoder/screen_encoder.h"

// Appends the shortest controls that move the terminal's cursor from where
// `shown` has it to the virtual screen's cell (row, column), 0-based, both
// placed on the terminal by the options' origin: an absolute move (CUP), or
// relative moves (CUU, CUD, CUF, CUB, CR, BS). Appends nothing when it is there already.
void cursor_motion_append(const TerminalModel& shown, const EncoderOptions& options, int16_t row,
                          int16_t column, std::string& out);
