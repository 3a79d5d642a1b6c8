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

// A span [first, end) of columns or rows; empty when first >= end. The
// default, empty span widens to exactly the first value put in it.
struct PcSpan {
    int16_t first = INT16_MAX;
    int16_t end = 0;
};

// What the console wrote, kept for a front end that sends only what changed.
// A screen whose cells were set by hand (no pc_reset) has no record: every
// cell then counts as changed and none as written.
struct PcChanges {
    std::vector<PcSpan> rows;      // per row, the columns that may have changed since the last frame
    PcSpan changed_rows;           // the rows whose span is not empty lie within it
    std::vector<uint8_t> written;  // per cell, row-major: 1 once a glyph was put there since the reset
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
    PcChanges changes;
};
