// The console services of the prompt that go past the host, to the PC BIOS,
// and the parking of the cursor.
#pragma once

#include <cstdint>

// The cursor's 1-based column on display page 0, from the video BIOS.
uint16_t cursor_column();
// The cursor's 1-based row on display page 0, from the video BIOS.
uint16_t cursor_row();
// Rests the cursor on a full block in black on grey at (column, row), where the
// PC display draws the cursor black on black.
void park_cursor(int16_t column, int16_t row);
// Stores `letter` as a keystroke in the BIOS type-ahead buffer, with the scan
// code of that letter's key; a full buffer refuses it silently.
void push_answer_key(uint8_t letter);
