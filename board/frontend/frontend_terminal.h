// What the user's environment says about the terminal a front end draws on
// locally: the character set its locale shows, whether colour is wanted
// (NO_COLOR), and whether it can draw at all (TERM).
#pragma once

#include <string>

#include "board/encoder/screen_encoder.h"

// utf8 when the locale's character set is UTF-8, else ascii, so that no byte
// a terminal cannot show is sent. The locale is the C library's (LC_ALL,
// LC_CTYPE, LANG); one the system does not have is read from those names.
EncoderCharset frontend_terminal_charset();

// False when NO_COLOR is set and not empty: draw without colour.
bool frontend_terminal_colour();

// True when TERM names a terminal that can draw; false, with `why` saying
// so, when it is unset, empty or "dumb".
bool frontend_terminal_can_draw(std::string& why);
