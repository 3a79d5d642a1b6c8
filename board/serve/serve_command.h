// `board serve MODULE [ARG...]`: the prompt of a module for telnet callers,
// one node per caller.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "board/frontend/frontend_report.h"
#include "board/serve/serve_options.h"

// Registers the `serve` subcommand on the board program's command line,
// which `run` serves (serve_run). `run`'s status ends the program.
void cli_add_serve_command(CLI::App& app, std::function<FrontendExit(const ServeOptions&)> run);
