/*
 * Finds the server's executable from the running program's own location and replaces the process
 * with it. The subcommand has no callback: it gives board's help an entry, while main starts the
 * server before any parsing.
 */
#include "board/cli/serve_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "board/frontend/frontend_report.h"

namespace {

// board-serve's path: next to this program in the build tree, else where an install puts it.
std::string cli_serve_program_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder = error ? std::filesystem::path(".") : self.parent_path();
    const std::filesystem::path beside = folder / "board-serve";
    // With an error code given, a failed check yields false instead of throwing, and the installed
    // path is tried.
    if (std::filesystem::exists(beside, error)) return beside;
    return (folder / BOARD_SERVE_FROM_BIN).lexically_normal();
}

}  // namespace

void cli_add_serve_program(CLI::App& app) {
    CLI::App* sub =
        app.add_subcommand("serve", "Serve a module's prompt to telnet, SSH and web callers, one node per caller");
    sub->prefix_command();
}

void cli_run_serve_program(char** argv) {
    const std::string path = cli_serve_program_path();
    execv(path.c_str(), argv);
    frontend_complain("serve", "cannot start the server " + path + ": " + std::strerror(errno));
}
