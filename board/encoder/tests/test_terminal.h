// libvterm playing the terminal in tests: every byte the host sends is fed
// to it, and the cells, cursor and colours it shows are read back.
#pragma once

#include <string>

#include <vterm.h>

// One cell as the terminal shows it.
struct ShownCell {
    char32_t glyph;  // the first code point; a space for an empty cell
    int foreground;  // palette index 0-15, or -1 for the terminal's default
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
void test_terminal_feed(TestTerminal& vt, const std::string& bytes);

// Feeds bytes the host sent as a code page 437 terminal reads them: every
// byte from 0x80 up is that code page's glyph.
void test_terminal_feed_cp437(TestTerminal& vt, const std::string& bytes);

ShownCell test_terminal_cell(const TestTerminal& vt, int row, int column);

// The cursor's 0-based row and column.
void test_terminal_cursor(const TestTerminal& vt, int& row, int& column);

// The glyphs of a row as UTF-8, trailing blanks dropped.
std::string test_terminal_row_text(const TestTerminal& vt, int row);
