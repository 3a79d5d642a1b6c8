// `board serve MODULE [ARG...]`: the prompt of a module for telnet callers,
// one node per caller.
#pragma once

#include <CLI/CLI.hpp>

// Registers the `serve` subcommand on the board program's command line.
void cli_add_serve_command(CLI::App& app);
