// `board run MODULE [ARG...]`: runs a module on the local console, drawing
// inline on the controlling terminal and writing the answer letter to
// standard output.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "board/encoder/screen_encoder.h"
#include "board/frontend/frontend_cli.h"
#include "board/session/session.h"

// How long `board run` waits for the rest of a cursor key after an ESC
// unless told otherwise: a local terminal writes a key's sequence at once.
inline constexpr uint16_t RUN_ESC_WAIT_MS = 50;

struct RunOptions {
    std::string module_path;
    SessionRunOptions run;     // the module's arguments, memory and ESC wait; the trace is opened here
    std::string prompt;        // printed before the bar; empty: none
    std::optional<EncoderCharset> charset;  // unset: from the locale
    std::string exit_letters;  // --exit-status: an answer's position among them is the exit status; empty: off
    bool print = false;        // --print: the answer on standard output even with --exit-status
    uint32_t timeout_ms = 0;   // --timeout: after this long with no answer, timeout_key is typed; 0: never
    std::string timeout_answer;  // --timeout-answer: the letter typed at the timeout; empty: Enter (the current option)
    std::string trace_path;    // every host call as JSON lines; empty: none
    bool confine = false;      // the module confined (confine_enter) before it runs
};

// How a run of `board run` ended, before it becomes an exit status.
struct RunEnd {
    FrontendExit status = FrontendExit::no_answer;
    uint8_t answer = 0;  // the answer letter (CP437) when answered
};

// Runs one module as the options say: answered, no_answer (none stored, the
// terminal went away, or standard output was closed), refused (TERM cannot
// draw, no terminal, a window narrower than the bar, not a module, no trace
// file, no confinement, a --timeout-answer the module does not take),
// interrupted (Ctrl-C), gave_up (Esc) or forbidden (a confined module's call).
// With `looks_fd`, how the terminal draws is read from that pipe (the parent
// that waits on the run writes it), else found out here.
RunEnd run_command(const RunOptions& options, int looks_fd = -1);

// The exit status of a run's end: its FrontendExit; or with exit letters, an
// answer's position among them (case aside) and 255 for every other end.
int run_exit_status(const RunEnd& end, const std::string& exit_letters);

// Registers the `run` subcommand on the `board` command line.
void cli_add_run_command(CLI::App& app);
