// The virtual PC a module runs on: a text screen of CP437 cells with PC
// attributes, the cursor, the current attribute and the BIOS type-ahead buffer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/module_abi.h"

// One character cell of the text screen.
struct PcCell {
    uint8_t character;  // code page 437
    uint8_t attribute;  // PC text attribute: fg bits 0-3, bg bits 4-6, blink bit 7
    bool operator==(const PcCell&) const = default;
};

struct VirtualPc {
    int16_t columns = 80;
    int16_t rows = 25;
    std::vector<PcCell> cells;    // rows * columns, row-major
    int16_t cursor_column = 0;    // 0-based
    int16_t cursor_row = 0;       // 0-based
    uint8_t attribute = 0x07;     // used for the next character written
    std::array<uint16_t, PC_TYPEAHEAD_CAPACITY> typeahead{};  // scan code << 8 | character
    uint8_t typeahead_count = 0;
    uint32_t bells = 0;  // BEL characters written so far; a front end rings once for each new one
    uint32_t scrolls = 0;  // rows scrolled off the top so far; a front end scrolls the terminal alike
};
