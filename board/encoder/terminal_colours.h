// Which colours a caller's terminal draws, from the terminal type it named
// (telnet's TTYPE, the SSH pty request, the web page's xterm.js).
#pragma once

#include <string_view>

#include "board/encoder/screen_encoder.h"

// Sixteen colours (bright ones as 90-97) only for a type that says it has
// more than eight: a name ending in -16color, -88color, -256color, -direct
// or -truecolor, and the terminals whose own type has more (rxvt-unicode,
// kitty, alacritty, foot, ...). Every other type, and a terminal that named
// none, gets the eight ANSI colours with bright ones as bold, the form that
// every colour terminal and every BBS terminal reads.
EncoderColours terminal_colours_for(std::string_view terminal_type);
