// Where the terminal's cursor is, asked with a cursor position report.
#pragma once

#include <cstdint>
#include <vector>

#include "board/terminal/key_decoder.h"

// How long the terminal has to answer before the run starts without knowing.
inline constexpr int CURSOR_QUERY_TIMEOUT_MS = 500;

// Sends the query to `output_fd` and reads `input_fd` (in raw mode) until the
// report comes or `timeout_ms` has passed. True with the 0-based position on
// a report. Keys typed meanwhile are appended to `typed`, not lost.
bool cursor_query(int input_fd, int output_fd, KeyDecoder& decoder, int timeout_ms,
                  int16_t& column, int16_t& row, std::vector<TerminalKey>& typed);
