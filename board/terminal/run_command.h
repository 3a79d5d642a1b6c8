// `board run MODULE [ARG...]`: runs a module on the local console, drawing
// inline on the controlling terminal and writing the answer letter to
// standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/encoder/screen_encoder.h"
#include "board/session/session.h"

struct RunOptions {
    std::string module_path;
    std::vector<std::string> arguments;  // the module's argv[1] onwards
    std::string prompt;                  // printed before the bar; empty: none
    EncoderCharset charset = EncoderCharset::utf8;
    uint32_t memory_bytes = SESSION_DEFAULT_MEMORY;
    std::string trace_path;              // every host call as JSON lines; empty: none
};

// Exit statuses of `board run`.
enum : int {
    RUN_ANSWERED = 0,
    RUN_NO_ANSWER = 1,      // the module stored no keystroke, or the terminal went away
    RUN_REFUSED = 2,        // no terminal, or the file is not a module
    RUN_INTERRUPTED = 130,  // Ctrl-C
};

// Runs one module as the options say and returns the exit status.
int run_command(const RunOptions& options);

// Registers the `run` subcommand on the `board` command line.
void cli_add_run_command(CLI::App& app);
