// One headless run: the options of `board script` and what the run produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/encoder/screen_encoder.h"
#include "board/frontend/frontend_report.h"
#include "board/script/script_text.h"
#include "board/session/session.h"

enum class ScriptScreen : uint8_t { none, text, ansi, html };

struct ScriptRequest {
    std::string module_path;
    SessionRunOptions run;  // the module's arguments, memory, ESC wait (virtual), trace, watchdog
    bool confine = false;   // the process confined (confine_enter) once the module is loaded, its trial too
    int16_t columns = 80;   // the virtual screen
    int16_t rows = 25;
    int16_t start_column = 0;  // 0-based cursor where the run starts
    int16_t start_row = 0;
    std::vector<ScriptEvent> events;
    ScriptScreen screen = ScriptScreen::none;
    EncoderCharset charset = EncoderCharset::utf8;  // of the ANSI screen
};

// Runs the request. `out` gets what standard output shows (the screen when
// asked, then the answer letter and a new line), `error` the message of a
// run that did not answer. Returns the exit status: answered, no_answer,
// refused (not a module, or the kernel refuses the confinement), used_up,
// watchdog or forbidden (a confined module's call, named in `error`).
FrontendExit script_run(const ScriptRequest& request, std::string& out, std::string& error);
