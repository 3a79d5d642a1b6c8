// The text utilities a module borrows from the host: digit test, decimal
// value, copy, append, length and comparison of NUL-terminated 8-bit texts.
#pragma once

#include <cstdint>

// Non-zero exactly for "0" to "9"; any 16-bit value may be asked.
int16_t text_is_digit(int16_t character);

// The value of an optional leading "-" and the digits after it, up to the
// first other character, modulo 2^16; 0 for an empty text or a lone "-".
int16_t text_to_int(const char* text);

// Copies `source` with its NUL to `destination`; returns `destination`.
char* text_copy(char* destination, const char* source);

// Appends `source` to the text in `destination`; returns `destination`.
char* text_append(char* destination, const char* source);

// The number of bytes before the NUL, modulo 2^16.
uint16_t text_length(const char* text);

// Compares byte by byte as unsigned values: 0 when equal, negative when `a`
// sorts first, positive otherwise.
int16_t text_compare(const char* a, const char* b);
