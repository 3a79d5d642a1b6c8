#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/loader/module_loader.h"

namespace {

struct RefusalCase {
    const char* name;
    std::string path;
    const char* reason;  // what the message must say besides the file's name
};

class LoaderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(LoaderRefusal, NamesTheFileAndWhatIsWrong) {
    LoadedModule module;
    std::string error;
    EXPECT_FALSE(loader_open(GetParam().path, module, error));
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_NE(error.find(GetParam().path), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

std::string text_file() {
    const std::string path = testing::TempDir() + "board_loader_not_elf.so";
    std::ofstream(path) << "#!/bin/sh\necho not a module\n";
    return path;
}

std::string short_file() {
    const std::string path = testing::TempDir() + "board_loader_short.so";
    std::ofstream(path) << "\x7f" "E";
    return path;
}

std::string elf_executable() {
    // An ELF object that is no shared library: the test program itself.
    return std::filesystem::canonical("/proc/self/exe").string();
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoaderRefusal,
    testing::Values(
        RefusalCase{"missing_file", "/nonexistent/bar-jnc.so", "cannot read the module file"},
        RefusalCase{"directory", LIGHTBAR_MODULE_DIR, "cannot read the module file"},
        RefusalCase{"text_file", text_file(), "not an ELF shared object"},
        RefusalCase{"too_short_for_elf", short_file(), "not an ELF shared object"},
        RefusalCase{"elf_executable", elf_executable(), "cannot load the module"},
        RefusalCase{"missing_exports", BOARD_PARTIAL_MODULE,
                    "does not export pc_interrupt, module_data_segment, module_startup, module_closing"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(Loader, BindsEveryExportOfAModule) {
    LoadedModule module;
    std::string error;
    ASSERT_TRUE(loader_open(LIGHTBAR_MODULE_DIR "/bar-jnc.so", module, error)) << error;
    EXPECT_NE(module.host_ops, nullptr);
    EXPECT_NE(module.pc_interrupt, nullptr);
    EXPECT_NE(module.data_segment, nullptr);
    EXPECT_NE(module.startup, nullptr);
    EXPECT_NE(module.main, nullptr);
    EXPECT_NE(module.closing, nullptr);
    loader_close(module);
    EXPECT_EQ(module.handle, nullptr);
    loader_close(module);  // closing twice is harmless
}

TEST(Loader, TakesAPlainFileNameAsAFileNotALibraryName) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(LIGHTBAR_MODULE_DIR);
    LoadedModule module;
    std::string error;
    const bool opened = loader_open("bar-jnc.so", module, error);
    std::filesystem::current_path(before);
    EXPECT_TRUE(opened) << error;
    loader_close(module);
}

}  // namespace
