// The plain encoder, one host call at a time.
#include "board/encoder/plain_encoder.h"

#include "board/encoder/attribute_sgr.h"

// Turns each call into bytes at the end of the caller's string and keeps no state between calls,
// so a repeated colour is sent again.
void plain_encoder_put_char(const PlainEncoder& encoder, uint8_t character, std::string& out) {
    switch (character) {
    case 0:
        return;
    case '\r':
    case '\n':
    case '\b':
    case '\a':
        out += static_cast<char>(character);
        return;
    default:
        screen_encoder_append_glyph(encoder.charset, character, out);
    }
}

void plain_encoder_move_cursor(const PlainEncoder&, int16_t column, int16_t row, std::string& out) {
    // CUP takes the row first: column 5, row 2 gives ESC [ 2;5H.
    out += "\x1b[" + std::to_string(row) + ';' + std::to_string(column) + 'H';
}

void plain_encoder_set_colour(const PlainEncoder&, uint8_t attribute, std::string& out) {
    // An unknown start forces the reset form: 0x1F gives ESC [ 0;97;44m.
    sgr_append_change(ENCODER_ATTRIBUTE_UNKNOWN, attribute, out);
}
