// The plain encoder: every drawing host call goes straight out as terminal
// bytes, with no model of what the terminal shows. It is the yardstick the
// diffing screen encoder is measured against.
#pragma once

#include <cstdint>
#include <string>

#include "board/encoder/screen_encoder.h"

struct PlainEncoder {
    EncoderCharset charset = EncoderCharset::utf8;
};

// Appends a character written at the cursor: CR, LF, BS and BEL as controls,
// character 0 as nothing, every other byte as its glyph.
void plain_encoder_put_char(const PlainEncoder& encoder, uint8_t character, std::string& out);

// Appends an absolute cursor move to a 1-based column and row.
void plain_encoder_move_cursor(const PlainEncoder& encoder, int16_t column, int16_t row,
                               std::string& out);

// Appends the full SGR sequence of a PC attribute.
void plain_encoder_set_colour(const PlainEncoder& encoder, uint8_t attribute, std::string& out);
