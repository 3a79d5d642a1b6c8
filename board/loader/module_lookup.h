// Finding a module by name: `board run bar-jnc` from anywhere. A name without
// a slash is looked up as NAME.so in the folders of BOARD_MODULE_PATH, then in
// the module folder installed beside the running board, then, for a board run
// from its build tree, that tree's module folder. A name with a slash is a path.
#pragma once

#include <string>
#include <vector>

// Where one build of board keeps its module files.
struct ModuleLayout {
    std::string installed_relative;  // from the installed board's folder, e.g. "../lib/board/modules"
    std::string served_relative;     // the same from the folder of the installed board-serve and board-spawner
    std::string build_program_dir;   // the build tree's folder of the board program
    std::string build_module_dir;    // the build tree's module folder
};

// A module file found in a folder.
struct FoundModule {
    std::string name;  // the file's name without ".so"
    std::string path;
};

// The layout this board was built with.
ModuleLayout module_lookup_layout();

// The folders a name is looked up in, in order: each folder of `search_path`
// (colon separated, as BOARD_MODULE_PATH; empty entries skipped), the
// installed module folder beside `program` (the running board's own path),
// and the build tree's module folder when `program` lives in the build tree.
std::vector<std::string> module_lookup_folders(const std::string& search_path, const std::string& program,
                                               const ModuleLayout& layout);

// The folders for the running board: from BOARD_MODULE_PATH, /proc/self/exe and this build's layout.
std::vector<std::string> module_lookup_default_folders();

// The module file `name` stands for: a name with a slash is that path as it
// is; any other is NAME.so (NAME itself when it ends in ".so") in the first
// of `folders` that holds such a file. False when none does: `error` then
// names what was looked for, every folder searched and the modules there are.
bool module_lookup_find(const std::string& name, const std::vector<std::string>& folders, std::string& path,
                        std::string& error);

// Every file in `folders` that may be a module (a regular file named
// NAME.so; loader_module_check tells), in folder order and by name within a folder; a name found in an earlier folder hides
// the same name further on, as a lookup would.
std::vector<FoundModule> module_lookup_list(const std::vector<std::string>& folders);

// The names of the modules in `folders`, as module_lookup_list finds them:
// "bar-choice, bar-jnc, ...", or "none" when there is none.
std::string module_lookup_names(const std::vector<std::string>& folders);

// Replaces a module name on the command line with its file's path, looked up
// in the running board's folders; returns "" when found, else the error. This
// is the form a CLI11 transform takes: option->transform(CLI::Validator(module_lookup_option, "")).
std::string module_lookup_option(std::string& name);
