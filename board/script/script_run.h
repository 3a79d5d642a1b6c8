// One headless run: the options of `board script` and what the run produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/encoder/screen_encoder.h"
#include "board/script/script_text.h"
#include "board/session/session.h"

enum class ScriptScreen : uint8_t { none, text, ansi, html };

struct ScriptRequest {
    SessionOptions session;
    std::vector<ScriptEvent> events;
    ScriptScreen screen = ScriptScreen::none;
    EncoderCharset charset = EncoderCharset::utf8;  // of the ANSI screen
};

// Exit statuses of `board script`.
enum ScriptStatus : int {
    SCRIPT_ANSWERED = 0,   // the answer letter was printed
    SCRIPT_NO_ANSWER = 1,  // the module stored no keystroke
    SCRIPT_REFUSED = 2,    // bad options, or the file is not a module
    SCRIPT_USED_UP = 3,    // the script ran out while the module still waited
};

// Runs the request. `out` gets what standard output shows (the screen when
// asked, then the answer letter and a new line), `error` the message of a
// run that did not answer. Returns the exit status.
int script_run(const ScriptRequest& request, std::string& out, std::string& error);
