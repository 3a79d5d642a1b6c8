// The virtual PC's record of what changed: which cells the console wrote
// since the front end last sent a frame, and which it has written at all, so
// that an encoder visits only those and a frame with no change costs nothing.
#pragma once

#include <algorithm>
#include <cstdint>

#include "board/pc/virtual_pc.h"

// Sizes the record to the screen: every cell changed, none written.
void pc_changes_reset(VirtualPc& pc);

// True when the record fits the screen (pc_reset made it); false for a screen
// set up by hand, whose every cell then counts as changed.
inline bool pc_changes_recorded(const VirtualPc& pc) {
    return pc.changes.rows.size() == static_cast<size_t>(pc.rows) && pc.changes.written.size() == pc.cells.size();
}

// Records a glyph put on the cell at a 0-based column and row. Inline: the
// console calls it for every character.
inline void pc_changes_put(VirtualPc& pc, int16_t column, int16_t row) {
    PcChanges& changes = pc.changes;
    if (!pc_changes_recorded(pc)) return;
    PcSpan& columns = changes.rows[static_cast<size_t>(row)];
    columns.first = std::min(columns.first, column);
    columns.end = std::max(columns.end, static_cast<int16_t>(column + 1));
    changes.changed_rows.first = std::min(changes.changed_rows.first, row);
    changes.changed_rows.end = std::max(changes.changed_rows.end, static_cast<int16_t>(row + 1));
    changes.written[static_cast<size_t>(row) * static_cast<size_t>(pc.columns) + static_cast<size_t>(column)] = 1;
}

// Records that every cell moved one row up: all of them changed, and what was
// written moves with them.
void pc_changes_scroll(VirtualPc& pc);

// Counts every cell as changed, for a front end whose terminal must be sent
// the whole screen again.
void pc_changes_mark_all(VirtualPc& pc);

// The rows that may hold changed cells.
PcSpan pc_changes_rows(const VirtualPc& pc);

// The columns of `row` that may hold changed cells.
PcSpan pc_changes_columns(const VirtualPc& pc, int16_t row);

// True when a glyph was put on the cell since the reset.
bool pc_changes_written(const VirtualPc& pc, int16_t column, int16_t row);

// Forgets the changed cells once a frame has sent them; what was written stays.
void pc_changes_clear(VirtualPc& pc);
