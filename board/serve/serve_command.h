// `board serve MODULE [ARG...]`: the prompt of a module for telnet callers,
// one node per caller.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "board/serve/serve_options.h"

// Registers the `serve` subcommand on the board program's command line;
// `arguments` are the words after "serve", which the server's spawners parse again.
void cli_add_serve_command(CLI::App& app, std::vector<std::string> arguments);

// Reads the words after "serve" into `options` as the serve subcommand
// would, without running anything; false, with `error` saying why, for a bad command line.
bool serve_command_parse(const std::vector<std::string>& arguments, ServeOptions& options, std::string& error);
