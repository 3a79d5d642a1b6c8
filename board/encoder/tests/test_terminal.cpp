// The libvterm terminal of the tests.
#include "test_terminal.h"

#include "board/encoder/cp437_glyphs.h"

namespace {

int test_terminal_on_property(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) static_cast<TestTerminal*>(user)->cursor_visible = value->boolean;
    return 1;
}

const VTermScreenCallbacks test_terminal_callbacks = {
    nullptr, nullptr, nullptr, test_terminal_on_property, nullptr, nullptr, nullptr, nullptr,
};

int test_terminal_colour(const VTermColor& colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
    return -2;  // an RGB colour: the host never sends one
}

}  // namespace

TestTerminal::TestTerminal(int rows, int columns) {
    terminal = vterm_new(rows, columns);
    vterm_set_utf8(terminal, 1);
    screen = vterm_obtain_screen(terminal);
    vterm_screen_set_callbacks(screen, &test_terminal_callbacks, this);
    vterm_screen_reset(screen, 1);
}

TestTerminal::~TestTerminal() {
    vterm_free(terminal);
}

void test_terminal_feed(TestTerminal& vt, const std::string& bytes) {
    vterm_input_write(vt.terminal, bytes.data(), bytes.size());
}

void test_terminal_feed_cp437(TestTerminal& vt, const std::string& bytes) {
    std::string utf8;
    for (char byte : bytes) {
        const auto value = static_cast<uint8_t>(byte);
        if (value < 0x80) {
            utf8 += byte;
        } else {
            cp437_append_utf8(value, utf8);
        }
    }
    test_terminal_feed(vt, utf8);
}

ShownCell test_terminal_cell(const TestTerminal& vt, int row, int column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vt.screen, VTermPos{row, column}, &cell);
    return ShownCell{cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]),
                     test_terminal_colour(cell.fg, true), test_terminal_colour(cell.bg, false),
                     cell.attrs.blink != 0};
}

void test_terminal_cursor(const TestTerminal& vt, int& row, int& column) {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt.terminal), &position);
    row = position.row;
    column = position.col;
}

std::string test_terminal_row_text(const TestTerminal& vt, int row) {
    int rows = 0;
    int columns = 0;
    vterm_get_size(vt.terminal, &rows, &columns);
    std::string text;
    for (int column = 0; column < columns; ++column)
        utf8_append(test_terminal_cell(vt, row, column).glyph, text);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}
