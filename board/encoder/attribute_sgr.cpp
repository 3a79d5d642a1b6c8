// PC attribute to SGR. Bright foregrounds go out as 90-97 rather than as bold:
// one parameter gives palette entries 8-15 exactly, whether or not the terminal
// draws bold as bright, and dropping brightness needs no SGR 22 that would
// also have to restore the colour. A terminal that knows only eight colours
// has no 90-97: there bold is the bright half, as such terminals draw it.
#include "board/encoder/attribute_sgr.h"

#include "board/encoder/screen_encoder.h"

namespace {

constexpr uint8_t SGR_BRIGHT = 0x08;

// SGR 30-37, or 90-97 for a bright foreground unless bold shows it (`bold_bright`).
uint8_t sgr_foreground_code(uint8_t attribute, bool bold_bright) {
    const uint8_t base = (attribute & SGR_BRIGHT) != 0 && !bold_bright ? 90 : 30;
    return base + sgr_ansi_colour(attribute & 0x07);
}

// SGR 40-47.
uint8_t sgr_background_code(uint8_t attribute) {
    return 40 + sgr_ansi_colour((attribute >> 4) & 0x07);
}

// An SGR sequence built in place; the longest, ESC [ 0;1;37;47;5 m, has 14 bytes.
struct SgrSequence {
    char text[16] = {'\x1b', '['};
    uint8_t length = 2;
};

// Appends one parameter (0 to 99) to an SGR sequence.
void sgr_append_parameter(unsigned value, SgrSequence& sequence) {
    if (sequence.length > 2) sequence.text[sequence.length++] = ';';
    if (value >= 10) sequence.text[sequence.length++] = static_cast<char>('0' + value / 10);
    sequence.text[sequence.length++] = static_cast<char>('0' + value % 10);
}

}  // namespace

uint8_t sgr_ansi_colour(uint8_t pc_colour) {
    return static_cast<uint8_t>(((pc_colour & 1) << 2) | (pc_colour & 2) | ((pc_colour >> 2) & 1));
}

void sgr_append_change(uint16_t from, uint8_t to, std::string& out, bool bold_bright) {
    if (from == to) return;
    const bool blink = (to & 0x80) != 0;
    const bool bold = bold_bright && (to & SGR_BRIGHT) != 0;
    SgrSequence sequence;
    if (from != ENCODER_ATTRIBUTE_UNKNOWN) {
        // Some terminals keep a colour made bright by bold bright after 22: the colour is sent again with it.
        const bool bold_changes = bold_bright && (from & SGR_BRIGHT) != (to & SGR_BRIGHT);
        const uint8_t colour_bits = bold_bright ? 0x07 : 0x0F;
        if (bold_changes) sgr_append_parameter(bold ? 1 : 22, sequence);
        if ((from & colour_bits) != (to & colour_bits) || (bold_changes && !bold))
            sgr_append_parameter(sgr_foreground_code(to, bold_bright), sequence);
        if ((from & 0x70) != (to & 0x70)) sgr_append_parameter(sgr_background_code(to), sequence);
        if ((from & 0x80) != (to & 0x80)) sgr_append_parameter(blink ? 5 : 25, sequence);
        // The reset form, ESC [ 0;FF;BB with ;1 for bold and ;5 for blink, is known long before it is built.
        const uint8_t reset_length = 9 + (bold ? 2 : 0) + (blink ? 2 : 0);
        if (sequence.length < reset_length) {
            sequence.text[sequence.length++] = 'm';
            out.append(sequence.text, sequence.length);
            return;
        }
        sequence = SgrSequence{};
    }
    // From a reset every part is set anew; it is the only way out of an unknown state.
    sgr_append_parameter(0, sequence);
    if (bold) sgr_append_parameter(1, sequence);
    sgr_append_parameter(sgr_foreground_code(to, bold_bright), sequence);
    sgr_append_parameter(sgr_background_code(to), sequence);
    if (blink) sgr_append_parameter(5, sequence);
    sequence.text[sequence.length++] = 'm';
    out.append(sequence.text, sequence.length);
}

void sgr_append_monochrome_change(uint16_t from, uint8_t to, std::string& out) {
    const bool reverse = (to & 0x70) != 0;
    const bool blink = (to & 0x80) != 0;
    // Attributes that differ only in what is not drawn look the same.
    if (from != ENCODER_ATTRIBUTE_UNKNOWN && ((from & 0x70) != 0) == reverse && ((from & 0x80) != 0) == blink) return;
    SgrSequence reset;
    sgr_append_parameter(0, reset);
    if (reverse) sgr_append_parameter(7, reset);
    if (blink) sgr_append_parameter(5, reset);
    SgrSequence* sequence = &reset;
    SgrSequence changes;
    if (from != ENCODER_ATTRIBUTE_UNKNOWN) {
        if (((from & 0x70) != 0) != reverse) sgr_append_parameter(reverse ? 7 : 27, changes);
        if (((from & 0x80) != 0) != blink) sgr_append_parameter(blink ? 5 : 25, changes);
        if (changes.length < reset.length) sequence = &changes;
    }
    sequence->text[sequence->length++] = 'm';
    out.append(sequence->text, sequence->length);
}
