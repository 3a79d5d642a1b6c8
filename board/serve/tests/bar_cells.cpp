/*
 * Compares a bar on a caller's screen with the cells its text set calls for and returns the
 * differences as text, empty when all match. Both sides are first reduced to what the eye sees, so
 * two encodings of one look count as equal; the cursor must also rest on the option's park cell.
 */
#include "bar_cells.h"

#include <cstdio>

#include "board/encoder/cp437_glyphs.h"

namespace {

// A cell as a person sees it: a full block is a blank in its foreground colour.
ShownCell bar_as_seen(ShownCell cell) {
    // The colours swap: a full block in 7 on 1 becomes a blank in 1 on 7.
    if (cell.glyph == U'\u2588') return {U' ', cell.background, cell.foreground};
    return cell;
}

// The same for a cell of the bar's table, in palette terms.
ShownCell bar_expected_as_seen(BarCell cell) {
    const auto foreground = static_cast<uint8_t>(cell.attribute & 0x0F);
    // Bit 7 is dropped: attribute 0x9E gives foreground 14 and background 1.
    const auto background = static_cast<uint8_t>(cell.attribute >> 4 & 7);
    return bar_as_seen({cp437_code_point(cell.character), foreground, background});
}

}  // namespace

std::string bar_difference(const TelnetCaller& caller, int column, int row, const TextSet& set, int option) {
    const BarCells bar = bar_cells(set, option, false);
    // `option` counts from 1, so option 1 reads views[0].
    const int park = column + set.views[option - 1].park_offset;
    std::string difference;
    for (int at = column; at < column + static_cast<int>(bar.size()); ++at) {
        const ShownCell wanted = bar_expected_as_seen(bar[at - column]);
        const ShownCell seen = bar_as_seen(caller_cell(caller, at, row));
        // A blank shows no foreground, so only its background has to match.
        if (seen.glyph == wanted.glyph && seen.background == wanted.background &&
            (wanted.glyph == U' ' || seen.foreground == wanted.foreground))
            continue;
        char line[160];
        std::snprintf(line, sizeof line, "column %d: wanted U+%04X fg %d bg %d, shown U+%04X fg %d bg %d\n", at,
                      static_cast<unsigned>(wanted.glyph), wanted.foreground, wanted.background,
                      static_cast<unsigned>(seen.glyph), seen.foreground, seen.background);
        difference += line;
    }
    int cursor_column = 0, cursor_row = 0;
    caller_cursor(caller, cursor_column, cursor_row);
    if (cursor_column != park || cursor_row != row)
        difference += "cursor at column " + std::to_string(cursor_column) + " row " + std::to_string(cursor_row) +
                      ", wanted the park cell, column " + std::to_string(park) + "\n";
    if (!difference.empty()) difference += "row: " + caller_row_text(caller, row) + "\n";
    return difference;
}
