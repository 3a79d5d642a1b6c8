// The glyphs of code page 437 for a terminal that shows only ASCII: each
// glyph as its closest printable ASCII look-alike.
#pragma once

#include <cstdint>

// The printable ASCII byte (0x20-0x7E) that looks most like a CP437 glyph:
// the glyph itself for printable ASCII, blocks and shades as '#', single
// lines as '-' '|' '+', double horizontals as '=', accented letters as their
// base letter, arrows as '^' 'v' '<' '>', and so on.
char cp437_ascii_byte(uint8_t character);
