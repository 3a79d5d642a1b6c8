// `board run MODULE [ARG...]`: runs a module on the local console, drawing
// inline on the controlling terminal and writing the answer letter to
// standard output.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "board/encoder/screen_encoder.h"
#include "board/frontend/frontend_cli.h"
#include "board/session/session.h"

struct RunOptions {
    std::string module_path;
    SessionRunOptions run;     // the module's arguments, memory and ESC wait; the trace is opened here
    std::string prompt;        // printed before the bar; empty: none
    EncoderCharset charset = EncoderCharset::utf8;
    std::string trace_path;    // every host call as JSON lines; empty: none
};

// Runs one module as the options say and returns the exit status: answered,
// no_answer (none stored, or the terminal went away), refused (no terminal,
// not a module, no trace file) or interrupted (Ctrl-C).
FrontendExit run_command(const RunOptions& options);

// Registers the `run` subcommand on the `board` command line.
void cli_add_run_command(CLI::App& app);
