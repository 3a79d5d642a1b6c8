/*
 * Checks every candidate file in the default module folders, then prints a table of names and
 * paths. The whole list is gathered before anything is printed, because both the column widths and
 * the choice between table and error depend on all of it. The callback runs while CLI11 parses the
 * command line, so a failure leaves as an exception through the parser, carrying the exit status.
 */
#include "board/cli/modules_command.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "board/loader/module_exports.h"
#include "board/loader/module_lookup.h"

namespace {

// Exit status when no folder holds a module.
constexpr int MODULES_NONE_FOUND = 1;

// Prints each module the running board finds by name, with its file; a file
// named NAME.so that is no module is left out, or with `all` listed with
// what it is not. None found is an error that names every folder searched.
void modules_command_run(bool all) {
    const std::vector<std::string> folders = module_lookup_default_folders();
    struct Listed {
        FoundModule file;
        std::string fault;  // "" for a module
    };
    std::vector<Listed> listed;
    bool any_module = false;
    for (FoundModule& file : module_lookup_list(folders)) {
        std::string fault = loader_module_check(file.path);
        // Tracked apart from the list, which with --all also holds faulty files: two broken files
        // and no module give two entries but still end in the error below.
        any_module = any_module || fault.empty();
        if (fault.empty() || all) listed.push_back(Listed{std::move(file), std::move(fault)});
    }
    if (!any_module) {
        std::string searched;
        for (const std::string& folder : folders) searched += (searched.empty() ? "" : ", ") + folder;
        std::fprintf(stderr, "board modules: no module file (NAME.so) in %s\n", searched.c_str());
        // Prints nothing without --all, since the faulty files were then never kept.
        for (const Listed& item : listed) std::fprintf(stderr, "  %s: %s\n", item.file.path.c_str(), item.fault.c_str());
        throw CLI::RuntimeError(MODULES_NONE_FOUND);
    }
    size_t name_width = 0;
    size_t path_width = 0;
    for (const Listed& item : listed) {
        name_width = std::max(name_width, item.file.name.size());
        // Only faulty rows pad their path, because the reason follows it; a module's path ends its
        // line. Names of 3 and 7 characters give a name width of 7, so with the two spaces every
        // path starts in column 10.
        if (!item.fault.empty()) path_width = std::max(path_width, item.file.path.size());
    }
    for (const Listed& item : listed) {
        if (item.fault.empty()) {
            std::printf("%-*s  %s\n", static_cast<int>(name_width), item.file.name.c_str(), item.file.path.c_str());
        } else {
            std::printf("%-*s  %-*s  (%s)\n", static_cast<int>(name_width), item.file.name.c_str(),
                        static_cast<int>(path_width), item.file.path.c_str(), item.fault.c_str());
        }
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
        "Each file is checked without running it: an ELF shared object of this machine\n"
        "that exports host_ops, pc_interrupt, module_data_segment, module_startup,\n"
        "module_main and module_closing. Other files named NAME.so (libraries, cut-short\n"
        "copies) are left out, or with --all listed with why they are no module.\n"
        "Exit status 1: no folder holds a module.\n"
        "\n"
        "Example:\n"
        "  BOARD_MODULE_PATH=$HOME/modules board modules\n"
        "  board modules --all\n");
    // Parsing happens after this function has returned, so the flag's storage must outlive it; the
    // copy held by the callback keeps it alive.
    auto all = std::make_shared<bool>(false);
    sub->add_flag("--all", *all, "Also list the files named NAME.so that are no module, each with why");
    sub->callback([all] { modules_command_run(*all); });
}
