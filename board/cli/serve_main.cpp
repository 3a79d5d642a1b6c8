// board-serve: `board serve`, which the board program starts in its place
// with its own arguments ("serve" first), so that the server's libraries are
// loaded by the server alone. Messages and help read as board's own.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "board/frontend/frontend_cli.h"
#include "board/serve/serve_command.h"
#include "board/serve/serve_server.h"

int main(int argc, char** argv) {
    CLI::App app("board serve: serves a module's prompt to telnet, SSH and web callers", "board");
    app.require_subcommand(1);
    cli_add_serve_command(app, serve_run);
    return frontend_cli_parse(app, argc, argv);
}
