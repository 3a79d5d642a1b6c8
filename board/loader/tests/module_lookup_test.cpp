#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "board/loader/module_lookup.h"

namespace fs = std::filesystem;

namespace {

// A tree of module folders: two of BOARD_MODULE_PATH's, an installed prefix
// and a build tree, with files that are and are not modules.
class ModuleLookup : public testing::Test {
protected:
    // Lays the tree out once for the suite.
    static void SetUpTestSuite() {
        // One tree per process: ctest runs the cases of this suite side by side.
        root = fs::path(testing::TempDir()) / ("board_module_lookup_" + std::to_string(getpid()));
        // A killed run may have left a tree under a process id that is now in use again; a missing
        // folder is no error here.
        fs::remove_all(root);
        for (const char* file : {"env1/bar-a.so", "env2/bar-a.so", "env2/bar-b.so", "prefix/lib/board/modules/bar-b.so",
                                 "prefix/lib/board/modules/bar-c.so", "prefix/lib/board/modules/notes.txt",
                                 "prefix/lib/board/modules/.so", "build/modules/bar-d.so", "prefix/bin/board",
                                 "build/board/board"}) {
            // An ofstream creates no folders, so the parent must exist first. The literal below is
            // split because E is a hex digit and would otherwise be read as part of the \x7f
            // escape.
            fs::create_directories((root / file).parent_path());
            std::ofstream(root / file) << "\x7f" "ELF";
        }
        // A directory with a module's ending: the name alone matches, so only a check of the file
        // type keeps it out of the results.
        fs::create_directories(root / "prefix/lib/board/modules/folder.so");
    }

    // Removes the tree.
    static void TearDownTestSuite() { fs::remove_all(root); }

    // The path of `relative` inside the tree.
    static std::string at(const std::string& relative) { return (root / relative).string(); }

    // A board built in the tree's build/ and installed under its prefix/.
    static ModuleLayout layout() {
        // Both relative paths meet in one folder: prefix/bin with ../lib/board/modules and
        // prefix/libexec/board with ../../lib/board/modules each give prefix/lib/board/modules.
        return ModuleLayout{"../lib/board/modules", "../../lib/board/modules", at("build/board"), at("build/modules")};
    }

    // Every folder of the tree in lookup order.
    static std::vector<std::string> all_folders() {
        return {at("env1"), at("env2"), at("prefix/lib/board/modules"), at("build/modules")};
    }

    // Static because the suite's set-up and at() use it without a fixture object; at() gives tree
    // paths only once the set-up has run.
    static fs::path root;
};

fs::path ModuleLookup::root;

TEST_F(ModuleLookup, FoldersInOrder) {
    struct Case {
        const char* what;
        std::string search_path;
        std::string program;
        std::vector<std::string> folders;
    };
    // Expected folders need not exist: build/board/board gives build/board/../lib/board/modules,
    // that is build/lib/board/modules, which the tree lacks. board-serve in the same folder goes
    // up two levels instead and gives lib/board/modules at the root of the tree.
    const std::vector<Case> cases = {
        {"installed board alone", "", at("prefix/bin/board"), {at("prefix/lib/board/modules")}},
        {"installed board-serve, in a folder of its own", "", at("prefix/libexec/board/board-serve"),
         {at("prefix/lib/board/modules")}},
        {"installed board-spawner, beside board-serve", "", at("prefix/libexec/board/board-spawner"),
         {at("prefix/lib/board/modules")}},
        {"board-serve in the build tree, beside board", "", at("build/board/board-serve"),
         {at("lib/board/modules"), at("build/modules")}},
        {"BOARD_MODULE_PATH first, empty entries skipped", ":" + at("env1") + "::" + at("env2") + ":",
         at("prefix/bin/board"), {at("env1"), at("env2"), at("prefix/lib/board/modules")}},
        {"a board in its build tree also takes the tree's folder", "", at("build/board/board"),
         {at("build/lib/board/modules"), at("build/modules")}},
        {"the build tree however its folder is spelled", "", at("build/board/../board/./board"),
         {at("build/lib/board/modules"), at("build/modules")}},
        {"a board whose path is unknown", at("env1"), "", {at("env1")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module_lookup_folders(c.search_path, c.program, layout()), c.folders) << c.what;
    }
}

TEST_F(ModuleLookup, FindsTheFirstFolderWithTheFile) {
    struct Case {
        const char* name;
        std::string path;  // "" when not found
    };
    const std::vector<Case> cases = {
        {"bar-a", at("env1/bar-a.so")},                      // an earlier folder hides a later one
        {"bar-b", at("env2/bar-b.so")},                      // BOARD_MODULE_PATH before the installed folder
        {"bar-c", at("prefix/lib/board/modules/bar-c.so")},  // the installed folder
        {"bar-d", at("build/modules/bar-d.so")},             // the build tree's folder last
        {"bar-c.so", at("prefix/lib/board/modules/bar-c.so")},
        {"sub/missing.so", "sub/missing.so"},                // a path is taken as it is
        {"./bar-a.so", "./bar-a.so"},
        {"folder", ""},                                      // folder.so is no file
        {"notes", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string path;
        std::string error;
        // The empty expected path doubles as the expected false result, so one table holds both
        // outcomes.
        EXPECT_EQ(module_lookup_find(c.name, all_folders(), path, error), !c.path.empty()) << c.name << ": " << error;
        if (!c.path.empty()) {
            EXPECT_EQ(path, c.path) << c.name;
        }
    }
}

TEST_F(ModuleLookup, NotFoundNamesTheFileAndEveryFolder) {
    std::string path;
    std::string error;
    ASSERT_FALSE(module_lookup_find("bar-zz", all_folders(), path, error));
    EXPECT_NE(error.find("bar-zz.so"), std::string::npos) << error;
    for (const std::string& folder : all_folders()) EXPECT_NE(error.find(folder), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("; the modules there: bar-a, bar-b, bar-c, bar-d")) << error;
    // A folder that does not exist counts as one without modules, so the message still ends in a
    // list, with none in it.
    ASSERT_FALSE(module_lookup_find("bar-zz", {at("missing-folder")}, path, error));
    EXPECT_TRUE(error.ends_with("; the modules there: none")) << error;
}

TEST_F(ModuleLookup, ListsWhatALookupWouldFind) {
    const std::vector<FoundModule> found = module_lookup_list(all_folders());
    std::vector<std::string> lines;
    for (const FoundModule& module : found) lines.push_back(module.name + " " + module.path);
    // bar-a and bar-b each lie in two folders but are listed once, with the path a lookup would
    // pick. The file named just .so, notes.txt and the directory folder.so must not appear.
    const std::vector<std::string> expected = {
        "bar-a " + at("env1/bar-a.so"),
        "bar-b " + at("env2/bar-b.so"),
        "bar-c " + at("prefix/lib/board/modules/bar-c.so"),
        "bar-d " + at("build/modules/bar-d.so"),
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(module_lookup_list({at("missing-folder")}).empty());
}

TEST(ModuleLookupLayout, BuildTreeFolderIsTheModuleFolderOfThisBuild) {
    const ModuleLayout layout = module_lookup_layout();
    EXPECT_EQ(layout.build_module_dir, LIGHTBAR_MODULE_DIR);
    EXPECT_TRUE(fs::is_directory(layout.build_program_dir)) << layout.build_program_dir;
    EXPECT_FALSE(layout.installed_relative.empty());
    // A leading slash would make the path absolute, and it would no longer follow the program to
    // wherever it is installed.
    EXPECT_NE(layout.installed_relative.front(), '/');
}

}  // namespace
