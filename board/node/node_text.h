// Texts the board shows its callers, in the virtual PC's code page 437.
#pragma once

#include <string>
#include <string_view>

#include "board/encoder/screen_encoder.h"
#include "board/pc/virtual_pc.h"

// The code page 437 bytes of a UTF-8 text given on the command line: ASCII
// stays as it is, other characters become their CP437 glyph, or "?" where
// the code page has none (and for bytes that are not UTF-8).
std::string node_text_cp437(std::string_view utf8);

// Writes a CP437 text on the virtual PC's console at the cursor.
void node_text_put(VirtualPc& pc, std::string_view cp437);

// Appends a CP437 text of glyphs (no controls) as a terminal of `charset` is
// sent it, straight to the caller and past the virtual PC: what is said once
// the caller's terminal is handed back.
void node_text_append(EncoderCharset charset, std::string_view cp437, std::string& out);
