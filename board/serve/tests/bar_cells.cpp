#include "bar_cells.h"

#include <cstdio>

namespace {

constexpr uint8_t ARROW = 0x09, SELECTED_FIRST = 0x1B, SELECTED = 0x1F, PLAIN_FIRST = 0x0B, PLAIN = 0x0F;

// bar-jnc and bar-ync: Ja, Nein, Cont.
const BarShown THREE_OPTIONS[3] = {
    {{{">", ARROW}, {"  J", SELECTED_FIRST}, {"a  ", SELECTED}, {"<", ARROW},
      {" N", PLAIN_FIRST}, {"ein  ", PLAIN}, {" C", PLAIN_FIRST}, {"ont  ", PLAIN}}, 8},
    {{{"   J", PLAIN_FIRST}, {"a  ", PLAIN}, {">", ARROW}, {" N", SELECTED_FIRST}, {"ein ", SELECTED}, {"<", ARROW},
      {" C", PLAIN_FIRST}, {"ont  ", PLAIN}}, 1},
    {{{"   J", PLAIN_FIRST}, {"a  ", PLAIN}, {" ", ARROW}, {" N", PLAIN_FIRST}, {"ein ", PLAIN},
      {">", ARROW}, {" C", SELECTED_FIRST}, {"ont ", SELECTED}, {"<", ARROW}}, 8},
};

// bar-yn-no and bar-yn-yes: Yes, No.
const BarShown YES_NO[2] = {
    {{{">", ARROW}, {"  Y", SELECTED_FIRST}, {"es  ", SELECTED}, {"<", ARROW}, {"  N", PLAIN_FIRST}, {"o   ", PLAIN}}, 9},
    {{{"   Y", PLAIN_FIRST}, {"es  ", PLAIN}, {">", ARROW}, {"  N", SELECTED_FIRST}, {"o  ", SELECTED}, {"<", ARROW}}, 1},
};

// bar-jn-nein and bar-jn-ja: Ja, Nein.
const BarShown JA_NEIN[2] = {
    {{{">", ARROW}, {"  J", SELECTED_FIRST}, {"a  ", SELECTED}, {"<", ARROW}, {" N", PLAIN_FIRST}, {"ein  ", PLAIN}}, 8},
    {{{"   J", PLAIN_FIRST}, {"a  ", PLAIN}, {">", ARROW}, {" N", SELECTED_FIRST}, {"ein ", SELECTED}, {"<", ARROW}}, 1},
};

// A cell as a person sees it: a full block is a blank in its foreground colour.
ShownCell bar_as_seen(ShownCell cell) {
    if (cell.glyph == U'\u2588') return {U' ', cell.background, cell.foreground};
    return cell;
}

}  // namespace

const BarShown& bar_shown(int text_set, int option) {
    if (text_set == 1) return THREE_OPTIONS[option - 1];
    if (text_set == 2) return YES_NO[option - 1];
    return JA_NEIN[option - 1];
}

std::string bar_difference(const TelnetCaller& caller, int column, int row, const BarShown& bar) {
    std::string difference;
    int at = column;
    for (const CellRun& run : bar.runs) {
        for (const char* c = run.text; *c; ++c, ++at) {
            const ShownCell seen = bar_as_seen(caller_cell(caller, at, row));
            const uint8_t background = run.attribute >> 4 & 7;
            const uint8_t foreground = run.attribute & 0x0F;
            const bool blank = *c == ' ';
            if (seen.glyph == static_cast<char32_t>(*c) && seen.background == background &&
                (blank || seen.foreground == foreground))
                continue;
            char line[160];
            std::snprintf(line, sizeof line, "column %d: wanted '%c' fg %d bg %d, shown U+%04X fg %d bg %d\n", at, *c,
                          foreground, background, static_cast<unsigned>(seen.glyph), seen.foreground, seen.background);
            difference += line;
        }
    }
    int cursor_column = 0, cursor_row = 0;
    caller_cursor(caller, cursor_column, cursor_row);
    if (cursor_column != column + bar.park || cursor_row != row)
        difference += "cursor at column " + std::to_string(cursor_column) + " row " + std::to_string(cursor_row) +
                      ", wanted the park cell, column " + std::to_string(column + bar.park) + "\n";
    if (!difference.empty()) difference += "row: " + caller_row_text(caller, row) + "\n";
    return difference;
}
