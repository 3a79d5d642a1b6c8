/*
 * Turns a stream of bytes into cells, cursor moves and counters on the VirtualPc passed in. A
 * glyph is stored and recorded first, then the cursor advances; a wrap and a line feed share one
 * helper, which scrolls only from the last row. The cells must hold rows * columns entries before
 * a glyph or a scroll, which pc_reset sees to.
 */
#include "board/pc/pc_console.h"

#include <algorithm>

#include "board/pc/pc_changes.h"

namespace {

constexpr uint8_t CONSOLE_NUL = 0x00;
constexpr uint8_t CONSOLE_BEL = 0x07;
constexpr uint8_t CONSOLE_BS = 0x08;
constexpr uint8_t CONSOLE_LF = 0x0A;
constexpr uint8_t CONSOLE_CR = 0x0D;

// `value` limited to [low, high].
int16_t pc_clamp(int32_t value, int16_t low, int16_t high) {
    return static_cast<int16_t>(std::clamp<int32_t>(value, low, high));
}

// Moves the cursor one row down, scrolling when it is on the last row.
void pc_console_line_feed(VirtualPc& pc) {
    if (pc.cursor_row + 1 < pc.rows) {
        pc.cursor_row++;
    } else {
        pc_console_scroll(pc);
    }
}

}  // namespace

void pc_reset(VirtualPc& pc, int16_t columns, int16_t rows, int16_t column, int16_t row) {
    // The size is settled first because the cells and the cursor limits derive from it: 0 x -3
    // with start column 200 gives a 1 x 1 screen and column 0.
    pc.columns = pc_clamp(columns, 1, PC_MAX_SIDE);
    pc.rows = pc_clamp(rows, 1, PC_MAX_SIDE);
    pc.cells.assign(static_cast<size_t>(pc.columns) * static_cast<size_t>(pc.rows), PC_BLANK_CELL);
    pc.cursor_column = pc_clamp(column, 0, static_cast<int16_t>(pc.columns - 1));
    pc.cursor_row = pc_clamp(row, 0, static_cast<int16_t>(pc.rows - 1));
    pc.attribute = 0x07;
    pc.typeahead.fill(0);
    pc.typeahead_count = 0;
    pc.bells = 0;
    pc.scrolls = 0;
    // Comes last, as it sizes the record from the rows and cells set above.
    pc_changes_reset(pc);
}

PcCell& pc_cell(VirtualPc& pc, int16_t column, int16_t row) {
    return pc.cells[static_cast<size_t>(row) * static_cast<size_t>(pc.columns) + static_cast<size_t>(column)];
}

const PcCell& pc_cell(const VirtualPc& pc, int16_t column, int16_t row) {
    return pc.cells[static_cast<size_t>(row) * static_cast<size_t>(pc.columns) + static_cast<size_t>(column)];
}

void pc_console_put(VirtualPc& pc, uint8_t character) {
    switch (character) {
    case CONSOLE_NUL:
        return;
    case CONSOLE_BEL:
        pc.bells++;
        return;
    case CONSOLE_BS:
        if (pc.cursor_column > 0) pc.cursor_column--;
        return;
    case CONSOLE_LF:
        pc_console_line_feed(pc);
        return;
    case CONSOLE_CR:
        pc.cursor_column = 0;
        return;
    default:
        pc_cell(pc, pc.cursor_column, pc.cursor_row) = PcCell{character, pc.attribute};
        // Must precede the advance: a wrap may scroll, and the flag then moves up together with
        // its cell.
        pc_changes_put(pc, pc.cursor_column, pc.cursor_row);
        // The BIOS teletype wraps at once, so the bottom-right cell scrolls the screen.
        if (++pc.cursor_column == pc.columns) {
            pc.cursor_column = 0;
            pc_console_line_feed(pc);
        }
        return;
    }
}

void pc_console_move(VirtualPc& pc, int16_t column, int16_t row) {
    // The subtraction is done in 32 bits, so -32768 becomes -32769 and clamps to 0; cut to 16 bits
    // first, it would be 32767 and land on the last column.
    pc.cursor_column = pc_clamp(static_cast<int32_t>(column) - 1, 0, static_cast<int16_t>(pc.columns - 1));
    pc.cursor_row = pc_clamp(static_cast<int32_t>(row) - 1, 0, static_cast<int16_t>(pc.rows - 1));
}

void pc_console_scroll(VirtualPc& pc) {
    const auto row_cells = static_cast<std::ptrdiff_t>(pc.columns);
    std::move(pc.cells.begin() + row_cells, pc.cells.end(), pc.cells.begin());
    std::fill(pc.cells.end() - row_cells, pc.cells.end(), PC_BLANK_CELL);
    pc_changes_scroll(pc);
    pc.scrolls++;
}
