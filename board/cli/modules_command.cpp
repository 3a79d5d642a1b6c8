#include "board/cli/modules_command.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "board/loader/module_lookup.h"

namespace {

// Exit status when no folder holds a module.
constexpr int MODULES_NONE_FOUND = 1;

// Prints each module the running board finds by name, with its file; none
// found is an error that names every folder searched.
void modules_command_run() {
    const std::vector<std::string> folders = module_lookup_default_folders();
    const std::vector<FoundModule> modules = module_lookup_list(folders);
    if (modules.empty()) {
        std::string searched;
        for (const std::string& folder : folders) searched += (searched.empty() ? "" : ", ") + folder;
        std::fprintf(stderr, "board modules: no module file (NAME.so) in %s\n", searched.c_str());
        throw CLI::RuntimeError(MODULES_NONE_FOUND);
    }
    size_t width = 0;
    for (const FoundModule& module : modules) width = std::max(width, module.name.size());
    for (const FoundModule& module : modules) {
        std::printf("%-*s  %s\n", static_cast<int>(width), module.name.c_str(), module.path.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

void cli_add_modules_command(CLI::App& app) {
    CLI::App* sub = app.add_subcommand("modules", "List the modules that can be named without a path, with their files");
    sub->footer(
        "A module name without a slash is looked up as NAME.so in the folders of\n"
        "BOARD_MODULE_PATH (colon separated), then in the module folder installed beside\n"
        "board, then, for a board in its build tree, that tree's module folder. The first\n"
        "folder that has the file wins; a name with a slash is a path.\n"
        "Exit status 1: no folder holds a module.\n"
        "\n"
        "Example:\n"
        "  BOARD_MODULE_PATH=$HOME/modules board modules\n");
    sub->callback(modules_command_run);
}
