// The libvterm terminal of the tests.
#include "test_terminal.h"

#include <array>
#include <utility>

#include "board/encoder/cp437_glyphs.h"

namespace {

// PC colours in ANSI palette order: PC order is blue, green, red from bit 0
// up, ANSI order red, green, blue; the bright bit is the same in both.
constexpr std::array<int, 16> TEST_TERMINAL_PALETTE = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// Runs inside vterm_input_write and vterm_screen_reset, with `user` being the TestTerminal given
// at registration. Returning 1 tells libvterm the property was handled.
int test_terminal_on_property(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) static_cast<TestTerminal*>(user)->cursor_visible = value->boolean;
    return 1;
}

// The slots are positional: settermprop is the fourth, so the handler has to stay there. A null
// slot means that event is ignored; cells are read on demand instead.
const VTermScreenCallbacks test_terminal_callbacks = {
    nullptr, nullptr, nullptr, test_terminal_on_property, nullptr, nullptr, nullptr, nullptr,
};

// The default flag is tested first because libvterm keeps it beside the colour's type: a default
// colour also carries an indexed or RGB value, which would otherwise be returned in place of -1.
int test_terminal_colour(const VTermColor& colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
    return -2;  // a direct colour: the host never sends one
}

}  // namespace

TestTerminal::TestTerminal(int rows, int columns) {
    terminal = vterm_new(rows, columns);
    vterm_set_utf8(terminal, 1);
    screen = vterm_obtain_screen(terminal);
    // libvterm keeps this pointer, so the object must stay at its address. Registering before the
    // reset lets the reset's own cursor property reach cursor_visible.
    vterm_screen_set_callbacks(screen, &test_terminal_callbacks, this);
    vterm_screen_reset(screen, 1);
}

TestTerminal::~TestTerminal() {
    // Frees the screen as well, which belongs to the VTerm.
    vterm_free(terminal);
}

void test_terminal_feed(TestTerminal& vt, std::string_view bytes) {
    vterm_input_write(vt.terminal, bytes.data(), bytes.size());
}

void test_terminal_feed_cp437(TestTerminal& vt, std::string_view bytes) {
    std::string utf8;
    for (char byte : bytes) {
        const auto value = static_cast<uint8_t>(byte);
        // Bytes below 0x80, ESC and other controls included, go through unchanged, so escape
        // sequences still work; 0x80 and up become UTF-8 glyphs.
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
    ShownCell shown{cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]),
                    test_terminal_colour(cell.fg, true), test_terminal_colour(cell.bg, false),
                    cell.attrs.blink != 0};
    // libvterm reports reverse as an attribute and leaves the colours unswapped: 7 on 1 with
    // reverse set comes back as 1 on 7.
    if (cell.attrs.reverse) std::swap(shown.foreground, shown.background);
    return shown;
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
    // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text
    // is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Rows are searched one at a time, so text that wraps onto the next row is not found, nor are
// blanks at a row's end.
bool test_terminal_contains(const TestTerminal& vt, std::string_view text) {
    int rows = 0;
    int columns = 0;
    vterm_get_size(vt.terminal, &rows, &columns);
    for (int row = 0; row < rows; ++row)
        if (test_terminal_row_text(vt, row).find(text) != std::string::npos) return true;
    return false;
}

// Only the low four bits count: 1 (blue) gives 4, and 0x1F gives 15.
int test_terminal_palette(uint8_t pc_colour) {
    return TEST_TERMINAL_PALETTE[pc_colour & 0x0F];
}

int test_terminal_pc_background(const ShownCell& cell) {
    return cell.background == -1 ? 0 : cell.background;
}
