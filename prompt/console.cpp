#include "prompt/console.h"

#include "host/host_ops.h"
#include "host/bios_gate.h"

namespace {

constexpr uint8_t DISPLAY_PAGE = 0;
constexpr int16_t PARK_COLOUR = 0x70;
constexpr int16_t FULL_BLOCK = 0xDB;

// PC keyboard scan codes of the letter keys a to z.
constexpr uint8_t LETTER_SCAN_CODES[26] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// The scan code of the key that types `letter`; 0 for a character without one.
uint8_t console_scan_code(uint8_t letter) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<uint8_t>(letter + 32);
    if (letter < 'a' || letter > 'z') return 0;
    return LETTER_SCAN_CODES[letter - 'a'];
}

// The BIOS cursor position of the display page: DH row, DL column, 0-based.
uint16_t console_cursor_position() {
    PcRegisters regs{};
    regs.ax = PC_VIDEO_READ_CURSOR << 8;
    regs.bx = DISPLAY_PAGE << 8;
    bios_gate_call(PC_VECTOR_VIDEO, regs);
    return regs.dx;
}

}  // namespace

uint16_t cursor_column() {
    return static_cast<uint16_t>((console_cursor_position() & 0xFF) + 1);
}

uint16_t cursor_row() {
    return static_cast<uint16_t>((console_cursor_position() >> 8) + 1);
}

void park_cursor(int16_t column, int16_t row) {
    host_move_cursor(column, row);
    host_set_colour(PARK_COLOUR);
    host_put_char(FULL_BLOCK);
    host_move_cursor(column, row);
}

void push_answer_key(uint8_t letter) {
    PcRegisters regs{};
    regs.ax = PC_KEYBOARD_STORE_KEY << 8;
    regs.cx = static_cast<uint16_t>(console_scan_code(letter) << 8 | letter);
    bios_gate_call(PC_VECTOR_KEYBOARD, regs);
}
