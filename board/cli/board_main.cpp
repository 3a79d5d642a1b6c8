// The board program: one subcommand per front end.
//
// A subcommand ends with an exit status other than 0 through
// frontend_finish, after printing its own message; a bad command line ends
// with the one message style of frontend_cli_error and status 2.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>

#include "board/cli/modules_command.h"
#include "board/frontend/frontend_cli.h"
#include "board/script/script_command.h"
#include "board/cli/serve_program.h"
#include "board/cli/sysop_command.h"
#include "board/terminal/run_command.h"

int main(int argc, char** argv) {
    // The server is a program of its own, with the libraries only it needs.
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        cli_run_serve_program(argv);
        return static_cast<int>(FrontendExit::refused);
    }
    CLI::App app("board: runs light-bar prompt modules on a virtual PC, in a terminal or headless", "board");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("board ") + BOARD_VERSION, "Print board's version and exit");
    app.footer(
        "Run 'board SUBCOMMAND --help' for the options of each.\n"
        "Example: board script bar-jnc -k '\\r'");
    cli_add_run_command(app);
    cli_add_script_command(app);
    cli_add_serve_program(app);
    cli_add_modules_command(app);
    cli_add_sysop_commands(app);
    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return static_cast<int>(FrontendExit::refused);
    }
    return frontend_cli_parse(app, argc, argv);
}
