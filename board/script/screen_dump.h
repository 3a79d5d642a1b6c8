// The virtual screen as a picture for people and tools: plain text, ANSI
// colour for a terminal, or an HTML page. Each shows the rows down to the
// last one that holds anything, each row up to its last visible cell.
#pragma once

#include <string>

#include "board/encoder/screen_encoder.h"
#include "board/pc/virtual_pc.h"

// The characters as UTF-8, one line per row, no colour.
void screen_dump_text(const VirtualPc& pc, std::string& out);

// Each row as the screen encoder sends it to a terminal (colours, the
// characters in `charset`), ending in an attribute reset and a new line.
void screen_dump_ansi(const VirtualPc& pc, EncoderCharset charset, std::string& out);

// A standalone HTML page: the rows in a <pre>, in the PC's sixteen colours.
void screen_dump_html(const VirtualPc& pc, std::string& out);
