// Cursor motion: every form that gets there is built and the shortest is sent.
// Line feed is never used: a telnet caller's terminal may take it as a new line.
#include "board/encoder/cursor_motion.h"

#include <cstdlib>

namespace {

// CSI with a count that is left out when it is 1, the terminal's default.
void cursor_motion_counted(int count, char final_byte, std::string& out) {
    out += "\x1b[";
    if (count != 1) out += std::to_string(count);
    out += final_byte;
}

// CUP with the row or column left out where it is 1.
std::string cursor_motion_absolute(int16_t row, int16_t column) {
    std::string motion = "\x1b[";
    if (row > 0 || column > 0) motion += std::to_string(row + 1);
    if (column > 0) {
        motion += ';';
        motion += std::to_string(column + 1);
    }
    motion += 'H';
    return motion;
}

// The shorter of the leftward forms: CUB, a run of BS, or CR and a rightward move.
std::string cursor_motion_leftward(int16_t distance, int16_t column) {
    std::string back;
    cursor_motion_counted(distance, 'D', back);
    if (distance <= static_cast<int16_t>(back.size())) back.assign(distance, '\b');
    std::string from_start = "\r";
    if (column > 0) cursor_motion_counted(column, 'C', from_start);
    return from_start.size() <= back.size() ? from_start : back;
}

// Vertical then horizontal moves from where the model has the cursor.
std::string cursor_motion_relative(const TerminalModel& shown, const EncoderOptions& options,
                            int16_t row, int16_t column) {
    std::string motion;
    int16_t from_column = shown.cursor_column;
    // A wrap is pending after the last column was written; CR is the one move
    // every terminal agrees on from there.
    if (from_column >= options.columns) {
        motion += '\r';
        from_column = 0;
    }
    const int rows_down = row - shown.cursor_row;
    if (rows_down > 0) cursor_motion_counted(rows_down, 'B', motion);
    if (rows_down < 0) cursor_motion_counted(-rows_down, 'A', motion);
    if (column > from_column) cursor_motion_counted(column - from_column, 'C', motion);
    if (column < from_column) motion += cursor_motion_leftward(from_column - column, column);
    return motion;
}

}  // namespace

void cursor_motion_append(const TerminalModel& shown, const EncoderOptions& options, int16_t row,
                          int16_t column, std::string& out) {
    if (shown.cursor_known && shown.cursor_row == row && shown.cursor_column == column) return;
    if (!shown.cursor_known) {
        if (options.absolute_rows) out += cursor_motion_absolute(row, column);
        return;
    }
    std::string motion = cursor_motion_relative(shown, options, row, column);
    if (options.absolute_rows) {
        std::string absolute = cursor_motion_absolute(row, column);
        if (absolute.size() < motion.size()) motion = absolute;
    }
    out += motion;
}
