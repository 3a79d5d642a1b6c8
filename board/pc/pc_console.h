// The PC console on the virtual PC's text screen: characters written at the
// cursor as the BIOS teletype writes them, cursor moves, scrolling.
#pragma once

#include <cstdint>

#include "board/pc/virtual_pc.h"

// The blank cell a cleared or scrolled-in screen shows.
inline constexpr PcCell PC_BLANK_CELL{0x20, 0x07};

// The largest screen side: the video BIOS reports the cursor in 8-bit registers.
inline constexpr int16_t PC_MAX_SIDE = 255;

// Sizes `pc` to columns x rows (each 1 to PC_MAX_SIDE), blanks every cell, puts the
// cursor at (column, row) clamped to the screen, sets attribute 0x07,
// empties the type-ahead buffer and starts the record of changes (every
// cell changed, none written).
void pc_reset(VirtualPc& pc, int16_t columns, int16_t rows, int16_t column, int16_t row);

// Writes one byte as the PC console does: 0 prints nothing; CR, LF, BS and BEL
// act as controls; every other byte is a CP437 glyph in the current attribute,
// after which the cursor advances, wrapping past the last column and
// scrolling below the last row.
void pc_console_put(VirtualPc& pc, uint8_t character);

// Moves the cursor to a 1-based column and row, each clamped to the screen.
void pc_console_move(VirtualPc& pc, int16_t column, int16_t row);

// Moves every row up by one and blanks the last row.
void pc_console_scroll(VirtualPc& pc);

// The cell at a 0-based column and row, which must be on the screen. A cell
// set through it is not in the record of changes (pc_changes_put puts it there).
PcCell& pc_cell(VirtualPc& pc, int16_t column, int16_t row);
const PcCell& pc_cell(const VirtualPc& pc, int16_t column, int16_t row);
