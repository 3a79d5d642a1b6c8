// `board modules`: the modules a name can stand for, and where each is.
#pragma once

#include <CLI/CLI.hpp>

// Adds the `modules` subcommand to the board program.
void cli_add_modules_command(CLI::App& app);
