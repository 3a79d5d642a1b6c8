// The BIOS services of the virtual PC that a module reaches past the host:
// the video cursor read and the keyboard's type-ahead buffer.
#pragma once

#include <cstdint>

#include "board/pc/virtual_pc.h"
#include "host/module_abi.h"

// The cursor shape the video service reports: scan lines 6 to 7, the PC's underline cursor.
inline constexpr uint16_t PC_CURSOR_SHAPE = 0x0607;

// Performs the service of `vector` with the PC register conventions:
// vector 0x10 AH 0x03 reads the cursor of display page BH (DH row, DL column,
// CX shape; pages other than 0 have their cursor at the top left);
// vector 0x16 AH 0x05 stores keystroke CH:CL (AL 0 stored, 1 buffer full).
// Any other service leaves the registers as they are and returns false.
bool pc_bios_interrupt(VirtualPc& pc, uint8_t vector, PcRegisters& regs);

// Stores a keystroke (scan code << 8 | character) at the end of the
// type-ahead buffer; false when the buffer already holds its 15 keystrokes.
bool pc_typeahead_store(VirtualPc& pc, uint16_t keystroke);

// Takes the oldest keystroke out of the type-ahead buffer; false when it is empty.
bool pc_typeahead_take(VirtualPc& pc, uint16_t& keystroke);
