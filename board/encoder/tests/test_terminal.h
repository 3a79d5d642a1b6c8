// libvterm playing the terminal in tests: every byte the host sends is fed
// to it, and the cells, cursor and colours it shows are read back. Every
// position is given row first, then column, both 0-based.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vterm.h>

// One cell as the terminal shows it, reverse video already undone.
struct ShownCell {
    char32_t glyph;  // the first code point; a space for an empty cell
    int foreground;  // palette index 0-15, -1 for the terminal's default, -2 for a direct colour
    int background;
    bool blink;
};

// The terminal, with the cursor visibility it was last told.
struct TestTerminal {
    VTerm* terminal = nullptr;
    VTermScreen* screen = nullptr;
    bool cursor_visible = true;
    TestTerminal(int rows, int columns);
    TestTerminal(const TestTerminal&) = delete;
    TestTerminal& operator=(const TestTerminal&) = delete;
    ~TestTerminal();
};

// Feeds bytes the host sent, as a UTF-8 terminal reads them.
void test_terminal_feed(TestTerminal& vt, std::string_view bytes);

// Feeds bytes the host sent as a code page 437 terminal reads them: every
// byte from 0x80 up is that code page's glyph.
void test_terminal_feed_cp437(TestTerminal& vt, std::string_view bytes);

// The cell at (row, column).
ShownCell test_terminal_cell(const TestTerminal& vt, int row, int column);

// The cursor's row and column.
void test_terminal_cursor(const TestTerminal& vt, int& row, int& column);

// The glyphs of a row as UTF-8, trailing blanks dropped.
std::string test_terminal_row_text(const TestTerminal& vt, int row);

// True when any row of the screen contains `text` (UTF-8).
bool test_terminal_contains(const TestTerminal& vt, std::string_view text);

// The palette index (0-15) an ANSI terminal shows PC colour `pc_colour`
// (0-15) in. The tests' own table, so that it checks the encoder's.
int test_terminal_palette(uint8_t pc_colour);

// A cell's background as the PC would have it: a cell never written shows
// the terminal's own blank, taken as the PC's black.
int test_terminal_pc_background(const ShownCell& cell);
