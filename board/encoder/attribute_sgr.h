// PC text attributes as ANSI SGR sequences.
#pragma once

#include <cstdint>
#include <string>

// The ANSI colour number (0-7) of a 3-bit PC colour: PC order is blue, green,
// red from bit 0 up; ANSI order is red, green, blue.
uint8_t sgr_ansi_colour(uint8_t pc_colour);

// Appends the shortest SGR sequence that takes the terminal from attribute
// `from` (a PC attribute, or ENCODER_ATTRIBUTE_UNKNOWN) to PC attribute `to`;
// nothing when they are equal. The bright foreground is sent as 90-97, or
// with `bold_bright` (a terminal of eight colours) as bold, 1 / 22; the blink
// bit as 5 / 25.
void sgr_append_change(uint16_t from, uint8_t to, std::string& out, bool bold_bright = false);

// Appends the shortest SGR sequence that takes a terminal without colour from
// PC attribute `from` (or ENCODER_ATTRIBUTE_UNKNOWN) to PC attribute `to`,
// with no colour code: a background other than black as reverse video (7 /
// 27), the blink bit as 5 / 25; nothing when the two look the same.
void sgr_append_monochrome_change(uint16_t from, uint8_t to, std::string& out);
