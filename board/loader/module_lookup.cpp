#include "board/loader/module_lookup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE_SUFFIX = ".so";

// True when `text` ends in ".so".
bool module_lookup_has_suffix(const std::string& text) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= MODULE_SUFFIX.size() &&
           text.compare(text.size() - MODULE_SUFFIX.size(), MODULE_SUFFIX.size(), MODULE_SUFFIX) == 0;
}

// The file name a module name is looked up as.
std::string module_lookup_file_name(const std::string& name) {
    return module_lookup_has_suffix(name) ? name : name + std::string(MODULE_SUFFIX);
}

// A path with "." and ".." taken out, and symbolic links resolved as far as
// the path exists, so that two spellings of one folder compare equal.
std::string module_lookup_clean(const fs::path& path) {
    std::error_code error;
    // Links are resolved before ".." is applied to the part that exists; the purely textual
    // fallback, used on an error, cannot do that.
    const fs::path resolved = fs::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : resolved).string();
}

// True when `path` names a file a module can be loaded from.
bool module_lookup_is_file(const fs::path& path) {
    std::error_code error;
    // Links are followed, so a link to a regular file counts. With the error_code form a missing
    // or unreachable path gives false instead of throwing.
    return fs::is_regular_file(path, error);
}

}  // namespace

ModuleLayout module_lookup_layout() {
    // Filled by position, so the order must match the fields of ModuleLayout.
    return ModuleLayout{BOARD_INSTALLED_MODULE_RELATIVE, BOARD_SERVED_MODULE_RELATIVE, BOARD_BUILD_PROGRAM_DIR,
                        BOARD_BUILD_MODULE_DIR};
}

std::vector<std::string> module_lookup_folders(const std::string& search_path, const std::string& program,
                                               const ModuleLayout& layout) {
    std::vector<std::string> folders;
    size_t start = 0;
    // "/a::/b" gives "/a" from 0 to 2, skips the empty entry at 3, and takes "/b" from 4 to 6;
    // start then becomes 7 and the loop ends. An empty search path adds nothing.
    while (start <= search_path.size()) {
        const size_t colon = std::min(search_path.find(':', start), search_path.size());
        if (colon > start) folders.push_back(search_path.substr(start, colon - start));
        start = colon + 1;
    }
    if (!program.empty()) {
        const fs::path program_dir = fs::path(program).parent_path();
        // The server's programs are installed apart from board, in a folder of their own.
        const fs::path name = fs::path(program).filename();
        const bool served = name == "board-serve" || name == "board-spawner";
        // "/usr/bin/board" with "../lib/board/modules" gives "/usr/lib/board/modules" when no
        // links are involved. The folder is added whether or not it exists.
        folders.push_back(module_lookup_clean(program_dir / (served ? layout.served_relative : layout.installed_relative)));
        // Both sides are cleaned because the program's path may have its links resolved while the
        // configured folder does not.
        if (!layout.build_program_dir.empty() &&
            module_lookup_clean(program_dir) == module_lookup_clean(layout.build_program_dir)) {
            folders.push_back(layout.build_module_dir);
        }
    }
    return folders;
}

std::vector<std::string> module_lookup_default_folders() {
    const char* search_path = std::getenv("BOARD_MODULE_PATH");
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the empty program leaves just the folders of BOARD_MODULE_PATH.
    return module_lookup_folders(search_path != nullptr ? search_path : "", error ? "" : program.string(),
                                 module_lookup_layout());
}

bool module_lookup_find(const std::string& name, const std::vector<std::string>& folders, std::string& path,
                        std::string& error) {
    if (name.find('/') != std::string::npos) {
        path = name;
        return true;
    }
    const std::string file = module_lookup_file_name(name);
    std::string searched;
    for (const std::string& folder : folders) {
        const fs::path candidate = fs::path(folder) / file;
        if (!name.empty() && module_lookup_is_file(candidate)) {
            path = candidate.string();
            return true;
        }
        searched += (searched.empty() ? "" : ", ") + folder;
    }
    error = "no module named \"" + name + "\": looked for " + file + " in " +
            (searched.empty() ? std::string("no folder") : searched) + "; the modules there: " +
            module_lookup_names(folders);
    return false;
}

std::string module_lookup_names(const std::vector<std::string>& folders) {
    std::string names;
    for (const FoundModule& module : module_lookup_list(folders)) names += (names.empty() ? "" : ", ") + module.name;
    return names.empty() ? "none" : names;
}

std::vector<FoundModule> module_lookup_list(const std::vector<std::string>& folders) {
    std::vector<FoundModule> found;
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        std::vector<FoundModule> here;
        std::error_code error;
        // A folder that cannot be opened is skipped, and an error midway ends that folder's
        // listing but keeps what was found.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string file = it->path().filename().string();
            // The `<=` leaves out a file called just ".so", whose module name would be empty.
            if (file.size() <= MODULE_SUFFIX.size() || !module_lookup_has_suffix(file)) continue;
            if (!module_lookup_is_file(it->path())) continue;
            const std::string name = file.substr(0, file.size() - MODULE_SUFFIX.size());
            // `seen` spans all folders and is filled only after the file test, so a directory
            // named x.so hides no later module.
            if (seen.insert(name).second) here.push_back(FoundModule{name, it->path().string()});
        }
        // Directory order is unspecified; sorting each folder separately keeps folder precedence
        // intact.
        std::sort(here.begin(), here.end(), [](const FoundModule& a, const FoundModule& b) { return a.name < b.name; });
        found.insert(found.end(), here.begin(), here.end());
    }
    return found;
}

std::string module_lookup_option(std::string& name) {
    std::string path;
    std::string error;
    // On failure `name` keeps what the user typed.
    if (!module_lookup_find(name, module_lookup_default_folders(), path, error)) return error;
    name = path;
    return "";
}
