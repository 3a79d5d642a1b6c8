#include "board/pc/pc_bios.h"

#include <algorithm>

namespace {

// The high byte of a register, as AH, BH, CH or DH.
uint8_t pc_high(uint16_t word) {
    return static_cast<uint8_t>(word >> 8);
}

// A register made of its high and low bytes.
uint16_t pc_word(uint8_t high, uint8_t low) {
    return static_cast<uint16_t>(high << 8 | low);
}

// Video service AH 0x03: cursor position and shape of one display page.
void pc_bios_read_cursor(const VirtualPc& pc, PcRegisters& regs) {
    const bool shown_page = pc_high(regs.bx) == 0;
    const auto row = static_cast<uint8_t>(shown_page ? pc.cursor_row : 0);
    const auto column = static_cast<uint8_t>(shown_page ? pc.cursor_column : 0);
    regs.dx = pc_word(row, column);
    regs.cx = PC_CURSOR_SHAPE;
}

// Keyboard service AH 0x05: AL tells whether the keystroke was stored.
void pc_bios_store_key(VirtualPc& pc, PcRegisters& regs) {
    const uint8_t full = pc_typeahead_store(pc, regs.cx) ? 0 : 1;
    regs.ax = pc_word(pc_high(regs.ax), full);
}

}  // namespace

bool pc_bios_interrupt(VirtualPc& pc, uint8_t vector, PcRegisters& regs) {
    const uint8_t function = pc_high(regs.ax);
    if (vector == PC_VECTOR_VIDEO && function == PC_VIDEO_READ_CURSOR) {
        pc_bios_read_cursor(pc, regs);
        return true;
    }
    if (vector == PC_VECTOR_KEYBOARD && function == PC_KEYBOARD_STORE_KEY) {
        pc_bios_store_key(pc, regs);
        return true;
    }
    return false;
}

bool pc_typeahead_store(VirtualPc& pc, uint16_t keystroke) {
    if (pc.typeahead_count >= pc.typeahead.size()) return false;
    pc.typeahead[pc.typeahead_count++] = keystroke;
    return true;
}

bool pc_typeahead_take(VirtualPc& pc, uint16_t& keystroke) {
    if (pc.typeahead_count == 0) return false;
    keystroke = pc.typeahead[0];
    std::copy(pc.typeahead.begin() + 1, pc.typeahead.begin() + pc.typeahead_count, pc.typeahead.begin());
    pc.typeahead[--pc.typeahead_count] = 0;
    return true;
}
