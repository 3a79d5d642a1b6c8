// Telling module files from other files named NAME.so without running them,
// as `board modules` does.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "board/loader/module_exports.h"
#include "testkit/module_cut.h"

namespace {

const std::string MODULE = LIGHTBAR_MODULE_DIR "/bar-jnc.so";

// A file name of this test process: ctest runs the processes side by side.
std::string temp_file(const char* name) {
    return testing::TempDir() + "board_exports_" + name + "_" + std::to_string(getpid()) + ".so";
}

// The file of the C math library this test is linked with: a system library.
std::string math_library() {
    Dl_info info{};
    double (*cosine)(double) = std::cos;
    return dladdr(reinterpret_cast<void*>(cosine), &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// A text file with a module's name.
std::string text_file() {
    const std::string path = temp_file("text");
    std::ofstream(path) << "not a module\n";
    return path;
}

TEST(LoaderExports, TellsModulesFromOtherFiles) {
    struct Case {
        const char* what;
        std::string path;
        std::string verdict;  // "" for a module; else how the check's words start
    };
    const Case cases[] = {
        {"bar-jnc", MODULE, ""},
        {"bar-ync", LIGHTBAR_MODULE_DIR "/bar-ync.so", ""},
        {"bar-yn-no", LIGHTBAR_MODULE_DIR "/bar-yn-no.so", ""},
        {"bar-yn-yes", LIGHTBAR_MODULE_DIR "/bar-yn-yes.so", ""},
        {"bar-jn-nein", LIGHTBAR_MODULE_DIR "/bar-jn-nein.so", ""},
        {"bar-jn-ja", LIGHTBAR_MODULE_DIR "/bar-jn-ja.so", ""},
        // The C library's maths picks each function's code by a resolver of its own (IFUNC), which would run unconfined.
        {"a system library", math_library(), "not a module: it has a resolver (IFUNC)"},
        {"a part of the interface", BOARD_PARTIAL_MODULE,
         "not a module: it does not export pc_interrupt, module_data_segment, module_startup, module_closing"},
        {"a table of the wrong size", BOARD_MISFIT_SIZE_MODULE, "not a module: host_ops is 128 bytes, not 2048"},
        {"a variable for a function", BOARD_MISFIT_KIND_MODULE, "not a module: module_closing is not a function"},
        {"a text file", text_file(), "not a module: not an ELF shared object"},
        {"a program", "/proc/self/exe", "not a module: it does not export host_ops"},
        {"a copy cut short", module_cut_half(MODULE, temp_file("half")), "not a module: truncated: "},
        {"a full-length copy with its tail zeros", module_cut_zero_tail(MODULE, temp_file("zero_tail")),
         "not a module: it has no dynamic symbol table"},
        {"no file", temp_file("missing"), "cannot read the module file: "},
    };
    for (const Case& c : cases) {
        const std::string verdict = loader_module_check(c.path);
        if (c.verdict.empty()) {
            EXPECT_EQ(verdict, "") << c.what;
        } else {
            EXPECT_EQ(verdict.substr(0, c.verdict.size()), c.verdict) << c.what << ": " << verdict;
        }
    }
}

}  // namespace
