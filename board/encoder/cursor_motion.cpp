// Cursor motion: every form that gets there is built and the shortest is sent.
// Line feed is never used: a telnet caller's terminal may take it as a new line.
#include "board/encoder/cursor_motion.h"


namespace {

// Motion bytes built in place. The longest form, CR then CUU and a leftward
// move of five-digit counts, has 18 bytes.
struct MotionBytes {
    char text[24];
    uint8_t length = 0;
};

// Appends one byte.
void cursor_motion_add(char byte, MotionBytes& motion) {
    motion.text[motion.length++] = byte;
}

// Appends a count (0 to 32767) in decimal.
void cursor_motion_number(int count, MotionBytes& motion) {
    char digits[5];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count > 0);
    while (length > 0) cursor_motion_add(digits[--length], motion);
}

// CSI with a count that is left out when it is 1, the terminal's default.
void cursor_motion_counted(int count, char final_byte, MotionBytes& motion) {
    cursor_motion_add('\x1b', motion);
    cursor_motion_add('[', motion);
    if (count != 1) cursor_motion_number(count, motion);
    cursor_motion_add(final_byte, motion);
}

// CUP with the row or column left out where it is 1.
MotionBytes cursor_motion_absolute(int16_t row, int16_t column) {
    MotionBytes motion;
    cursor_motion_add('\x1b', motion);
    cursor_motion_add('[', motion);
    if (row > 0 || column > 0) cursor_motion_number(row + 1, motion);
    if (column > 0) {
        cursor_motion_add(';', motion);
        cursor_motion_number(column + 1, motion);
    }
    cursor_motion_add('H', motion);
    return motion;
}

// The shorter of the leftward forms: CUB, a run of BS, or CR and a rightward move.
MotionBytes cursor_motion_leftward(int16_t distance, int16_t column) {
    MotionBytes back;
    cursor_motion_counted(distance, 'D', back);
    if (distance <= back.length) {
        back.length = 0;
        for (int16_t i = 0; i < distance; ++i) cursor_motion_add('\b', back);
    }
    MotionBytes from_start;
    cursor_motion_add('\r', from_start);
    if (column > 0) cursor_motion_counted(column, 'C', from_start);
    return from_start.length <= back.length ? from_start : back;
}

// Vertical then horizontal moves between two terminal cells.
MotionBytes cursor_motion_relative(const EncoderOptions& options, int16_t from_row, int16_t from_column,
                                   int16_t row, int16_t column) {
    MotionBytes motion;
    // A wrap is pending after the last column was written; CR is the one move
    // every terminal agrees on from there.
    if (from_column >= options.columns) {
        cursor_motion_add('\r', motion);
        from_column = 0;
    }
    const int rows_down = row - from_row;
    if (rows_down > 0) cursor_motion_counted(rows_down, 'B', motion);
    if (rows_down < 0) cursor_motion_counted(-rows_down, 'A', motion);
    if (column > from_column) cursor_motion_counted(column - from_column, 'C', motion);
    if (column < from_column) {
        const MotionBytes leftward = cursor_motion_leftward(static_cast<int16_t>(from_column - column), column);
        for (uint8_t i = 0; i < leftward.length; ++i) cursor_motion_add(leftward.text[i], motion);
    }
    return motion;
}

}  // namespace

void cursor_motion_append(const TerminalModel& shown, const EncoderOptions& options, int16_t row,
                          int16_t column, std::string& out) {
    if (shown.cursor_known && shown.cursor_row == row && shown.cursor_column == column) return;
    // Every form is built between terminal cells: the screen's cell plus the origin.
    const auto to_row = static_cast<int16_t>(row + options.origin_row);
    const auto to_column = static_cast<int16_t>(column + options.origin_column);
    if (!shown.cursor_known) {
        if (!options.absolute_rows) return;
        const MotionBytes absolute = cursor_motion_absolute(to_row, to_column);
        out.append(absolute.text, absolute.length);
        return;
    }
    MotionBytes motion = cursor_motion_relative(options, static_cast<int16_t>(shown.cursor_row + options.origin_row),
                                                static_cast<int16_t>(shown.cursor_column + options.origin_column),
                                                to_row, to_column);
    if (options.absolute_rows) {
        const MotionBytes absolute = cursor_motion_absolute(to_row, to_column);
        if (absolute.length < motion.length) motion = absolute;
    }
    out.append(motion.text, motion.length);
}
