#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <elf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iterator>

#include "board/loader/module_loader.h"
#include "testkit/module_cut.h"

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

const std::string MODULE = LIGHTBAR_MODULE_DIR "/bar-jnc.so";

// A file name of this test process: ctest runs the processes side by side.
std::string temp_module(const char* name) {
    return testing::TempDir() + "board_loader_" + name + "_" + std::to_string(getpid()) + ".so";
}

// A copy of a module cut `size` bytes from its start.
std::string cut_module(const char* name, size_t size) {
    return module_cut_write(MODULE, temp_module(name), size);
}

// A copy of a module whose ELF header names another machine.
std::string foreign_module() {
    const std::string path = cut_module("foreign", SIZE_MAX);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);  // e_machine
    file.put(static_cast<char>(40)).put(0);  // EM_ARM
    return path;
}

// A copy of a module whose bytes `change` has edited.
std::string edited_module(const char* name, const std::function<void(std::string&)>& change) {
    std::ifstream in(MODULE, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    change(bytes);
    const std::string path = temp_module(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

// A copy of a module whose ELF header has `offset` as the program headers' offset.
std::string program_headers_at(const char* name, const std::function<uint64_t(size_t size)>& offset) {
    return edited_module(name, [&](std::string& bytes) {
        const uint64_t at = offset(bytes.size());
        std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_phoff), &at, sizeof at);
    });
}

// A copy of a module whose ELF header calls it an executable, not a shared object.
std::string executable_module() {
    return edited_module("executable", [](std::string& bytes) {
        const Elf64_Half type = ET_EXEC;
        std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_type), &type, sizeof type);
    });
}

// A copy of a module whose ELF header gives its program headers another size than 64-bit ELF's.
std::string foreign_program_header_size() {
    return edited_module("program_header_size", [](std::string& bytes) {
        const Elf64_Half size = sizeof(Elf32_Phdr);
        std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_phentsize), &size, sizeof size);
    });
}

// A copy of a module whose first loadable segment holds one file byte more than its memory.
std::string segment_larger_in_file() {
    return edited_module("file_over_memory", [](std::string& bytes) {
        Elf64_Ehdr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        for (uint16_t i = 0; i < header.e_phnum; ++i) {
            char* entry = bytes.data() + header.e_phoff + i * sizeof(Elf64_Phdr);
            Elf64_Phdr segment;
            std::memcpy(&segment, entry, sizeof segment);
            if (segment.p_type != PT_LOAD) continue;
            segment.p_memsz = segment.p_filesz - 1;
            std::memcpy(entry, &segment, sizeof segment);
            return;
        }
    });
}

// A FIFO no one writes to: opening it to read would wait for a writer for ever.
std::string fifo_file() {
    const std::string path = temp_module("fifo");
    std::filesystem::remove(path);
    mkfifo(path.c_str(), 0600);  // when it fails, the row finds no file and says so
    return path;
}

// A socket's name in the file system, which no one can open().
std::string socket_file() {
    const std::string path = temp_module("socket");
    std::filesystem::remove(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // when it fails, as the FIFO
    close(listener);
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
        RefusalCase{"directory", LIGHTBAR_MODULE_DIR, "not a module: it is a directory, not a regular file"},
        RefusalCase{"fifo", fifo_file(), "not a module: it is a FIFO, not a regular file"},
        RefusalCase{"character_device", "/dev/null", "not a module: it is a character device, not a regular file"},
        RefusalCase{"socket", socket_file(), "not a module: it is a socket, not a regular file"},
        RefusalCase{"text_file", text_file(), "not an ELF shared object"},
        RefusalCase{"too_short_for_elf", short_file(), "not an ELF shared object"},
        RefusalCase{"elf_executable", elf_executable(), "cannot load the module"},
        RefusalCase{"elf_header_of_an_executable", executable_module(), "not an ELF shared object"},
        RefusalCase{"cut_in_the_elf_header", cut_module("cut_header", 40), "truncated: the ELF header ends at byte 64"},
        RefusalCase{"cut_in_the_program_headers", cut_module("cut_program_headers", 100),
                    "truncated: the program headers"},
        RefusalCase{"cut_in_a_segment", module_cut_half(MODULE, temp_module("cut_half")),
                    "truncated: a loadable segment"},
        RefusalCase{"cut_one_byte_short", cut_module("cut_short", module_cut_loadable_end(MODULE) - 1),
                    "truncated: a loadable segment"},
        RefusalCase{"program_headers_past_the_end",
                    program_headers_at("headers_past_end", [](size_t size) { return size + 64; }),
                    "truncated: the program headers"},
        RefusalCase{"program_headers_running_past_the_end",
                    program_headers_at("headers_over_end", [](size_t size) { return size - 8; }),
                    "truncated: the program headers"},
        RefusalCase{"program_headers_of_another_size", foreign_program_header_size(),
                    "an ELF object without usable program headers"},
        RefusalCase{"segment_larger_in_the_file_than_in_memory", segment_larger_in_file(),
                    "a loadable segment holds more file bytes than memory"},
        RefusalCase{"another_machine", foreign_module(), "not built for this machine"},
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
    const auto code = [&](auto function) { return reinterpret_cast<uintptr_t>(function); };
    EXPECT_LE(module.code_begin, code(module.main));
    EXPECT_LT(code(module.main), module.code_end);
    EXPECT_LT(code(module.startup), module.code_end);
    EXPECT_FALSE(code(&loader_open) >= module.code_begin && code(&loader_open) < module.code_end);
    loader_close(module);
    EXPECT_EQ(module.handle, nullptr);
    loader_close(module);  // closing twice is harmless
}

TEST(Loader, AnImageServesWhileItsFileIsReplaced) {
    const std::string path = cut_module("replaced", SIZE_MAX);
    ModuleImage image;
    std::string error;
    ASSERT_TRUE(loader_image_take(path, image, error)) << error;
    EXPECT_EQ(image.path, path);
    module_cut_half(MODULE, path);  // a copy over the file, half done

    LoadedModule module;
    EXPECT_FALSE(loader_open(path, module, error));
    EXPECT_NE(error.find("truncated"), std::string::npos) << error;
    ASSERT_TRUE(loader_open_image(image, module, error)) << error;
    EXPECT_NE(module.main, nullptr);
    loader_close(module);
    ASSERT_TRUE(loader_open_image(image, module, error)) << error;  // as often as a node asks
    loader_close(module);

    EXPECT_NE(write(image.fd, "x", 1), 1);  // sealed: no one changes the copy
    loader_image_release(image);
    EXPECT_EQ(image.fd, -1);
    loader_image_release(image);  // releasing twice is harmless
}

TEST(Loader, ChecksTheElfHeadersOfBytes) {
    std::string why;
    EXPECT_FALSE(loader_elf_check("", why));
    EXPECT_EQ(why, "not an ELF shared object");
    std::string header(64, '\0');
    header.replace(0, 4, "\x7f" "ELF");
    EXPECT_FALSE(loader_elf_check(header, why));
    EXPECT_EQ(why.rfind("not built for this machine (64-bit little-endian ", 0), 0u) << why;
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
