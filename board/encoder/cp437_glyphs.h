// The glyphs of code page 437 as a terminal receives them: UTF-8 from the
// code page's Unicode table, or the raw byte with a safe look-alike wherever
// a terminal would take the byte as a control.
#pragma once

#include <cstdint>
#include <string>

// The Unicode code point of a CP437 glyph; character 0, blank on the PC, is a space.
char32_t cp437_code_point(uint8_t character);

// Appends the UTF-8 bytes of a CP437 glyph; never a control byte.
void cp437_append_utf8(uint8_t character, std::string& out);

// Appends a code point of the Basic Multilingual Plane in UTF-8.
void utf8_append(char32_t point, std::string& out);

// The byte a CP437 terminal is sent for a glyph: the glyph itself, or for
// 0x00-0x1F and 0x7F (which a terminal acts on as controls) a printable look-alike.
uint8_t cp437_safe_byte(uint8_t character);

// The CP437 byte (0x80-0xFF) whose glyph is `point`, a code point from 0x80 up;
// false when code page 437 has no such glyph.
bool cp437_from_code_point(char32_t point, uint8_t& character);
