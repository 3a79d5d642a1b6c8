// `board serve` in the board program: the server is the program board-serve,
// started in board's place with the same arguments.
#pragma once

#include <CLI/CLI.hpp>

// Adds the `serve` subcommand to board's help; its options are board-serve's.
void cli_add_serve_program(CLI::App& app);

// Replaces this process with board-serve and `argv` (argv[1] is "serve");
// returns only when it cannot, after saying why on standard error.
void cli_run_serve_program(char** argv);
