// `board script MODULE [ARG...]`: runs a module headless on the virtual PC
// from a scripted sequence of remote bytes and local console keys.
#pragma once

#include <CLI/CLI.hpp>

// Registers the `script` subcommand on the board program's command line.
void cli_add_script_command(CLI::App& app);
