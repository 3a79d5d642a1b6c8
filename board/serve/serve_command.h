// `board serve MODULE [ARG...]`: the prompt of a module for telnet callers,
// one node per caller.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "board/frontend/frontend_report.h"
#include "board/serve/serve_options.h"

// Registers the `serve` subcommand on the board program's command line,
// which `run` serves (serve_run); `arguments` are the words after "serve",
// which the server's spawners parse again. `run`'s status ends the program.
void cli_add_serve_command(CLI::App& app, std::vector<std::string> arguments,
                           std::function<FrontendExit(const ServeOptions&)> run);

// Reads the words after "serve" into `options` as the serve subcommand
// would, without running anything; false, with `error` saying why, for a bad command line.
bool serve_command_parse(const std::vector<std::string>& arguments, ServeOptions& options, std::string& error);
