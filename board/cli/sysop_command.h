// The sysop's commands of a running `board serve`, through its control
// socket: `board nodes` (the calls now, as a table or JSON), `board hangup N`
// (ends one call with the sysop's farewell) and `board watch N` (node N's
// screen, live, read-only).
#pragma once

#include <CLI/CLI.hpp>

// Adds the `nodes`, `hangup` and `watch` subcommands to the board program.
void cli_add_sysop_commands(CLI::App& app);
