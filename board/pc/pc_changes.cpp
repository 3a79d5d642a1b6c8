/*
 * Keeps one span of columns per row, one span of rows around them and a written flag per cell. A
 * reset sizes these vectors, console writes and scrolls update them, and a clear empties the spans
 * but leaves the flags. While the vectors do not fit the screen, the updates do nothing and the
 * queries report every cell changed and none written.
 */
#include "board/pc/pc_changes.h"

#include <algorithm>

namespace {

// Counts every cell as changed.
void pc_changes_all(VirtualPc& pc) {
    std::fill(pc.changes.rows.begin(), pc.changes.rows.end(), PcSpan{0, pc.columns});
    pc.changes.changed_rows = PcSpan{0, pc.rows};
}

// The index of a cell in the row-major vectors.
size_t pc_changes_index(const VirtualPc& pc, int16_t column, int16_t row) {
    return static_cast<size_t>(row) * static_cast<size_t>(pc.columns) + static_cast<size_t>(column);
}

}  // namespace

void pc_changes_reset(VirtualPc& pc) {
    pc.changes.rows.assign(static_cast<size_t>(pc.rows), PcSpan{});
    pc.changes.written.assign(pc.cells.size(), 0);
    pc_changes_all(pc);
}

void pc_changes_scroll(VirtualPc& pc) {
    if (!pc_changes_recorded(pc)) return;
    std::vector<uint8_t>& written = pc.changes.written;
    const auto row_cells = static_cast<std::ptrdiff_t>(pc.columns);
    // The target lies before the source, so the overlapping forward move is sound: on a 4 x 3
    // screen flags 4 to 11 land on 0 to 7.
    std::move(written.begin() + row_cells, written.end(), written.begin());
    std::fill(written.end() - row_cells, written.end(), 0);
    pc_changes_all(pc);
}

void pc_changes_mark_all(VirtualPc& pc) {
    if (pc_changes_recorded(pc)) pc_changes_all(pc);
}

PcSpan pc_changes_rows(const VirtualPc& pc) {
    return pc_changes_recorded(pc) ? pc.changes.changed_rows : PcSpan{0, pc.rows};
}

PcSpan pc_changes_columns(const VirtualPc& pc, int16_t row) {
    return pc_changes_recorded(pc) ? pc.changes.rows[static_cast<size_t>(row)] : PcSpan{0, pc.columns};
}

bool pc_changes_written(const VirtualPc& pc, int16_t column, int16_t row) {
    return pc_changes_recorded(pc) && pc.changes.written[pc_changes_index(pc, column, row)] != 0;
}

void pc_changes_clear(VirtualPc& pc) {
    if (!pc_changes_recorded(pc)) return;
    PcChanges& changes = pc.changes;
    // Rows outside changed_rows already have empty spans.
    for (int16_t row = changes.changed_rows.first; row < changes.changed_rows.end; ++row)
        changes.rows[static_cast<size_t>(row)] = PcSpan{};
    changes.changed_rows = PcSpan{};
}
