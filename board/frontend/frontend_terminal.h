// What the user's environment says about the terminal a front end draws on
// locally: the character set its locale shows, the colours it draws (NO_COLOR
// and TERM's terminfo description), and whether it can draw at all (TERM).
#pragma once

#include <string>

#include "board/encoder/screen_encoder.h"

// utf8 when the locale's character set is UTF-8, else ascii, so that no byte
// a terminal cannot show is sent. The locale is the C library's (LC_ALL,
// LC_CTYPE, LANG); one the system does not have is read from those names.
EncoderCharset frontend_terminal_charset();

// The colours to draw in: none when NO_COLOR is set and not empty, or where
// TERM's terminfo entry gives fewer than eight colours (a vt100); eight where
// it gives eight (bright ones then by bold); sixteen where it gives more, and
// for a terminal terminfo does not describe, which gets the ANSI colours.
EncoderColours frontend_terminal_colours();

// True when TERM names a terminal that can draw; false, with `why` saying
// so, when it is unset, empty or "dumb".
bool frontend_terminal_can_draw(std::string& why);
