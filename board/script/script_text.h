// The text of a headless script: remote bytes with C-style escapes and, in
// braces, keys of the local console and pauses.
//
//   \e[C\r          Right as a remote caller's terminal sends it, then Enter
//   {left}{pause 300}n
//
// Escapes: \e ESC, \r CR, \n LF, \t TAB, \a BEL, \b BS, \\ backslash,
// \{ a brace, \xHH any byte. In braces: up, down, left, right, home, end (the
// local console's cursor keys), key CODE (any 16-bit BIOS key code, decimal
// or 0x hex), pause MS (the next input arrives MS milliseconds later).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/session/board_link.h"

// One input of a script: an event, arriving `delay_ms` after the one before.
struct ScriptEvent {
    LinkEvent event;
    uint64_t delay_ms = 0;  // pauses add up: many long ones go past 32 bits
};

// Appends the events of `text` to `events`. With `skip_line_breaks` (script
// files), raw line breaks are layout and send nothing. False on a text that is
// not a script, with `error` saying where and why; `events` is then unchanged.
bool script_parse(std::string_view text, bool skip_line_breaks, std::vector<ScriptEvent>& events,
                  std::string& error);
