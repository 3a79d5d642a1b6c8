/*
 * Drives the virtual PC through its public functions and checks the screen, the cursor, the record
 * of changes and the BIOS registers. Tables of cases cover byte streams, recorded changes and
 * cursor moves, while single tests cover attributes, resets and interrupts. Each test builds its
 * own VirtualPc, so no state passes between them. Two helpers turn a row of characters or the
 * whole record into a string, so that a failure shows as a readable picture.
 */
#include <gtest/gtest.h>

#include <string>

#include "board/pc/pc_bios.h"
#include "board/pc/pc_changes.h"
#include "board/pc/pc_console.h"

namespace {

// The characters of one row, as written.
std::string row_text(const VirtualPc& pc, int16_t row) {
    std::string text;
    for (int16_t column = 0; column < pc.columns; column++) text += static_cast<char>(pc_cell(pc, column, row).character);
    return text;
}

// One byte stream with the whole screen and cursor it must leave behind. Each string in rows has
// exactly 4 characters, blanks included, because row_text returns every column.
struct ConsoleCase {
    const char* name;
    int16_t start_column, start_row;  // 0-based, on a 4 x 3 screen
    std::string bytes;
    const char* rows[3];
    int16_t cursor_column, cursor_row;
    uint32_t bells;
};

class ConsoleOutput : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleOutput, WritesAsThePcConsole) {
    const ConsoleCase& c = GetParam();
    VirtualPc pc;
    pc_reset(pc, 4, 3, c.start_column, c.start_row);
    // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed.
    for (char byte : c.bytes) pc_console_put(pc, static_cast<uint8_t>(byte));
    for (int16_t row = 0; row < 3; row++) EXPECT_EQ(row_text(pc, row), c.rows[row]) << "row " << row;
    EXPECT_EQ(pc.cursor_column, c.cursor_column);
    EXPECT_EQ(pc.cursor_row, c.cursor_row);
    EXPECT_EQ(pc.bells, c.bells);
}

// In wrap_on_last_row_scrolls, "abcd" fills row 2 and the wrap after "d" scrolls it to row 1 at
// once, so "e" starts the new row 2 and the cursor ends at column 1. The NUL case passes its
// length, since a string built from the bare literal would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ConsoleOutput,
    testing::Values(
        ConsoleCase{"glyphs_advance", 0, 0, "ab", {"ab  ", "    ", "    "}, 2, 0, 0},
        ConsoleCase{"wrap_past_last_column", 2, 0, "abc", {"  ab", "c   ", "    "}, 1, 1, 0},
        ConsoleCase{"bottom_right_scrolls_at_once", 3, 2, "z", {"    ", "   z", "    "}, 0, 2, 0},
        ConsoleCase{"wrap_on_last_row_scrolls", 0, 2, "abcde", {"    ", "abcd", "e   "}, 1, 2, 0},
        ConsoleCase{"cr_returns_to_column_0", 0, 0, "ab\rc", {"cb  ", "    ", "    "}, 1, 0, 0},
        ConsoleCase{"lf_moves_down_only", 0, 0, "ab\nc", {"ab  ", "  c ", "    "}, 3, 1, 0},
        ConsoleCase{"lf_on_last_row_scrolls", 0, 2, "a\nb", {"    ", "a   ", " b  "}, 2, 2, 0},
        ConsoleCase{"bs_moves_back_without_erasing", 0, 0, "ab\bc", {"ac  ", "    ", "    "}, 2, 0, 0},
        ConsoleCase{"bs_stops_at_column_0", 0, 1, "\b\bx", {"    ", "x   ", "    "}, 1, 1, 0},
        ConsoleCase{"bel_rings_and_prints_nothing", 0, 0, "a\ab", {"ab  ", "    ", "    "}, 2, 0, 1},
        ConsoleCase{"nul_prints_nothing", 0, 0, std::string("a\0b", 3), {"ab  ", "    ", "    "}, 2, 0, 0},
        ConsoleCase{"other_controls_are_glyphs", 0, 0, "\x1b\t\x01\x7f", {"\x1b\t\x01\x7f", "    ", "    "}, 0, 1, 0}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

// The second cell shows that changing the attribute affects only what is written afterwards, not
// cells already on the screen.
TEST(ConsoleOutput, GlyphTakesTheCurrentAttribute) {
    VirtualPc pc;
    pc_reset(pc, 80, 25, 0, 0);
    pc.attribute = 0x70;
    pc_console_put(pc, 0xDB);
    EXPECT_EQ(pc_cell(pc, 0, 0), (PcCell{0xDB, 0x70}));
    EXPECT_EQ(pc_cell(pc, 1, 0), PC_BLANK_CELL);
}

TEST(ConsoleOutput, ScrolledInRowIsBlank) {
    VirtualPc pc;
    pc_reset(pc, 2, 2, 0, 0);
    pc.attribute = 0x1F;
    // Four glyphs fill the 2 x 2 screen, and "d" in the last cell scrolls it: "cd" moves to row 0
    // with attribute 0x1F, while the new row 1 takes the blank cell's 0x07 and not the current
    // attribute.
    for (char c : std::string("abcd")) pc_console_put(pc, static_cast<uint8_t>(c));
    EXPECT_EQ(pc_cell(pc, 0, 0), (PcCell{'c', 0x1F}));
    EXPECT_EQ(pc_cell(pc, 0, 1), PC_BLANK_CELL);
    EXPECT_EQ(pc_cell(pc, 1, 1), PC_BLANK_CELL);
}

// The record of changes as a picture, rows joined by '|': per cell 'w' written
// since the last frame, 'o' written before it, 'c' counted as changed though
// never written, '.' none of these.
std::string changes_picture(const VirtualPc& pc) {
    std::string picture;
    const PcSpan rows = pc_changes_rows(pc);
    for (int16_t row = 0; row < pc.rows; row++) {
        if (row > 0) picture += '|';
        // A row outside the changed rows gets the default span, which is empty, so none of its
        // cells count as changed.
        const PcSpan columns = row >= rows.first && row < rows.end ? pc_changes_columns(pc, row) : PcSpan{};
        for (int16_t column = 0; column < pc.columns; column++) {
            const bool changed = column >= columns.first && column < columns.end;
            const bool written = pc_changes_written(pc, column, row);
            // A flagged cell inside a changed span shows as 'w' even if its glyph is older than
            // the last frame, as happens after a scroll.
            picture += changed ? (written ? 'w' : 'c') : (written ? 'o' : '.');
        }
    }
    return picture;
}

struct ChangesCase {
    const char* name;
    int16_t start_column, start_row;  // 0-based, on a 4 x 3 screen
    std::string before;               // written, then a frame takes the changes
    std::string after;
    const char* picture;
};

class ConsoleChanges : public testing::TestWithParam<ChangesCase> {};

// The clear between the two streams stands for a sent frame. Without it the whole screen would
// still count as changed from the reset, and the second stream's own spans could not be seen.
TEST_P(ConsoleChanges, RecordWhatTheConsoleWrote) {
    const ChangesCase& c = GetParam();
    VirtualPc pc;
    pc_reset(pc, 4, 3, c.start_column, c.start_row);
    EXPECT_EQ(changes_picture(pc), "cccc|cccc|cccc") << "a reset screen changed everywhere";
    for (char byte : c.before) pc_console_put(pc, static_cast<uint8_t>(byte));
    pc_changes_clear(pc);
    for (char byte : c.after) pc_console_put(pc, static_cast<uint8_t>(byte));
    EXPECT_EQ(changes_picture(pc), c.picture);
}

// In one_span_per_row_holds_every_write, "c" lands on column 2 and "x" on column 0, so the row's
// span becomes [0, 3) and takes in column 1, which nobody wrote. controls_write_nothing starts on
// row 1 so that its line feed reaches row 2 without a scroll, which would change every cell.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ConsoleChanges,
    testing::Values(
        ChangesCase{"glyphs", 1, 0, "", "ab", ".ww.|....|...."},
        ChangesCase{"controls_write_nothing", 2, 1, "", std::string("\r\n\b\a\0", 5), "....|....|...."},
        ChangesCase{"wrap_onto_the_next_row", 3, 0, "", "ab", "...w|w...|...."},
        ChangesCase{"a_frame_forgets_the_changes_not_the_writes", 0, 0, "ab", "", "oo..|....|...."},
        ChangesCase{"one_span_per_row_holds_every_write", 2, 1, "", "c\rx", "....|wcw.|...."},
        ChangesCase{"rewritten_after_a_frame", 0, 0, "ab", "\rz", "wo..|....|...."},
        ChangesCase{"a_scroll_changes_all_and_moves_the_writes", 0, 1, "x", "\n\n", "wccc|cccc|cccc"},
        ChangesCase{"a_scroll_drops_the_top_row_and_brings_in_a_row_never_written", 0, 1, "q\n\rab", "\n",
                    "wccc|wwcc|cccc"}),
    [](const testing::TestParamInfo<ChangesCase>& info) { return std::string(info.param.name); });

// The record's vectors are still empty here and do not match 3 rows and 12 cells. The put
// therefore stores its glyph without recording it, and the clear has nothing to forget.
TEST(ConsoleChanges, ScreenSetUpByHandCountsAsChangedEverywhere) {
    VirtualPc pc;
    pc.columns = 4;
    pc.rows = 3;
    pc.cells.assign(12, PC_BLANK_CELL);
    EXPECT_FALSE(pc_changes_recorded(pc));
    pc_console_put(pc, 'a');
    EXPECT_EQ(pc_cell(pc, 0, 0).character, 'a');
    pc_changes_clear(pc);
    EXPECT_EQ(changes_picture(pc), "cccc|cccc|cccc");
    pc_reset(pc, 4, 3, 0, 0);
    EXPECT_TRUE(pc_changes_recorded(pc));
}

struct MoveCase {
    int16_t column, row;          // 1-based, as a module passes them
    int16_t cursor_column, cursor_row;  // 0-based, on 80 x 25
};

class CursorMove : public testing::TestWithParam<MoveCase> {};

TEST_P(CursorMove, ClampsToTheScreen) {
    VirtualPc pc;
    pc_reset(pc, 80, 25, 5, 5);
    pc_console_move(pc, GetParam().column, GetParam().row);
    EXPECT_EQ(pc.cursor_column, GetParam().cursor_column);
    EXPECT_EQ(pc.cursor_row, GetParam().cursor_row);
}

// Covers both corners, one step beyond each, and the int16_t limits. The last case mixes a column
// far out of range with a valid row, showing that each axis is clamped on its own: row 13 becomes
// 12.
INSTANTIATE_TEST_SUITE_P(Coordinates, CursorMove,
                         testing::Values(MoveCase{1, 1, 0, 0}, MoveCase{80, 25, 79, 24}, MoveCase{0, 0, 0, 0},
                                         MoveCase{-5, -32768, 0, 0}, MoveCase{81, 26, 79, 24},
                                         MoveCase{32767, 32767, 79, 24}, MoveCase{-32768, 13, 0, 12}));

TEST(PcReset, ClampsTheStartCursorAndSize) {
    VirtualPc pc;
    pc_reset(pc, 0, -3, 200, -1);
    EXPECT_EQ(pc.columns, 1);
    EXPECT_EQ(pc.rows, 1);
    EXPECT_EQ(pc.cells.size(), 1u);
    EXPECT_EQ(pc.cursor_column, 0);
    EXPECT_EQ(pc.cursor_row, 0);
}

// The sides shrink to 255, so the start cursor 299, 399 clamps to 254, 254, and both values fit
// the 8-bit halves of DX.
TEST(PcReset, KeepsEverySideWithinWhatTheBiosCanReport) {
    VirtualPc pc;
    pc_reset(pc, 300, 400, 299, 399);
    EXPECT_EQ(pc.columns, PC_MAX_SIDE);
    EXPECT_EQ(pc.rows, PC_MAX_SIDE);
    PcRegisters regs{0x0300, 0, 0, 0};
    pc_bios_interrupt(pc, PC_VECTOR_VIDEO, regs);
    EXPECT_EQ(regs.dx, 254 << 8 | 254);
}

TEST(PcBios, ReadsTheCursorOfPageZero) {
    VirtualPc pc;
    pc_reset(pc, 80, 25, 17, 24);
    PcRegisters regs{0x0300, 0x0000, 0, 0};
    ASSERT_TRUE(pc_bios_interrupt(pc, PC_VECTOR_VIDEO, regs));
    EXPECT_EQ(regs.dx, 24 << 8 | 17);
    EXPECT_EQ(regs.cx, PC_CURSOR_SHAPE);
    // BH is 1, a page that is not shown. DX starts as 0xFFFF, so the 0 proves that the service
    // wrote it.
    PcRegisters other_page{0x0300, 0x0100, 0, 0xFFFF};
    ASSERT_TRUE(pc_bios_interrupt(pc, PC_VECTOR_VIDEO, other_page));
    EXPECT_EQ(other_page.dx, 0);
}

TEST(PcBios, TypeAheadHoldsFifteenKeystrokesInOrder) {
    VirtualPc pc;
    pc_reset(pc, 80, 25, 0, 0);
    for (uint16_t key = 1; key <= PC_TYPEAHEAD_CAPACITY; key++) {
        // AL starts as 0xFF so that 0x0500 proves the service cleared it and kept AH.
        PcRegisters regs{0x05FF, 0, key, 0};
        ASSERT_TRUE(pc_bios_interrupt(pc, PC_VECTOR_KEYBOARD, regs));
        EXPECT_EQ(regs.ax, 0x0500) << "keystroke " << key;
    }
    // With the buffer full the call still returns true, because the service was performed; only AL
    // reports that the keystroke was refused. The takes below then show that the stored ones are
    // intact and in order.
    PcRegisters full{0x0500, 0, 0x316E, 0};
    ASSERT_TRUE(pc_bios_interrupt(pc, PC_VECTOR_KEYBOARD, full));
    EXPECT_EQ(full.ax, 0x0501);
    uint16_t key = 0;
    for (uint16_t expected = 1; expected <= PC_TYPEAHEAD_CAPACITY; expected++) {
        ASSERT_TRUE(pc_typeahead_take(pc, key));
        EXPECT_EQ(key, expected);
    }
    EXPECT_FALSE(pc_typeahead_take(pc, key));
}

TEST(PcBios, UnknownServiceChangesNothing) {
    VirtualPc pc;
    pc_reset(pc, 80, 25, 3, 4);
    // AH 0x0E is teletype output on a PC BIOS, which this interrupt function does not perform, so
    // the "A" in AL must not appear at the cursor.
    PcRegisters regs{0x0E41, 1, 2, 3};
    EXPECT_FALSE(pc_bios_interrupt(pc, PC_VECTOR_VIDEO, regs));
    EXPECT_FALSE(pc_bios_interrupt(pc, 0x21, regs));
    EXPECT_EQ(regs.ax, 0x0E41);
    EXPECT_EQ(regs.dx, 3);
    EXPECT_EQ(pc_cell(pc, 3, 4), PC_BLANK_CELL);
}

}  // namespace
