// The board program: one subcommand per front end.
//
// A subcommand ends with an exit status other than 0 by throwing
// CLI::RuntimeError(status) from its callback, after printing its own message;
// a bad command line ends with CLI11's message and status 2.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "board/cli/modules_command.h"
#include "board/script/script_command.h"
#include "board/terminal/run_command.h"
#include "board/serve/serve_command.h"

int main(int argc, char** argv) {
    CLI::App app("board: runs light-bar prompt modules on a virtual PC, in a terminal or headless", "board");
    app.require_subcommand(1);
    app.footer(
        "Run 'board SUBCOMMAND --help' for the options of each.\n"
        "Example: board script bar-jnc -k '\\r'");
    cli_add_run_command(app);
    cli_add_script_command(app);
    cli_add_serve_command(app);
    cli_add_modules_command(app);
    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        if (e.get_name() == "RuntimeError") return status;
        return status == 0 ? 0 : 2;
    }
    return 0;
}
