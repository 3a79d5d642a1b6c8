#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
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

// One refused file. `name` ends up in the GoogleTest test name, so it must be unique and hold only
// letters, digits and underscores.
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
    // A refusal must leave no handle behind, or the caller would hold a half-opened module.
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
    // Two of the four magic bytes. The literal is split because E is a hex digit and would
    // otherwise be read as part of the \x escape.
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
    // Opening for both reading and writing keeps the contents; output mode alone would empty the
    // file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // The 16 identification bytes and the two-byte type come before this field.
    file.seekp(18);  // e_machine
    // Low byte first, as in a little-endian file: 40, 0 reads back as 40.
    file.put(static_cast<char>(40)).put(0);  // EM_ARM
    return path;
}

// A copy of a module whose bytes `change` has edited.
std::string edited_module(const char* name, const std::function<void(std::string&)>& change) {
    std::ifstream in(MODULE, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    change(bytes);
    const std::string path = temp_module(name);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is handed out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

// A copy of a module whose ELF header has `offset` as the program headers' offset.
std::string program_headers_at(const char* name, const std::function<uint64_t(size_t size)>& offset) {
    // `offset` is given the module's full size, so a case can place the headers relative to the
    // end of the file. Only this field changes; the number and size of the entries stay valid.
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
        // 32 bytes, where a 64-bit entry takes 56.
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
            // Memory is lowered rather than the file size raised, so the segment still ends inside
            // the file and the truncation check does not answer first.
            segment.p_memsz = segment.p_filesz - 1;
            std::memcpy(entry, &segment, sizeof segment);
            return;
        }
    });
}

// The file offset of the program header of the first segment of `type` in `bytes`, or 0.
size_t program_header_of(const std::string& bytes, uint32_t type) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        const size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        if (segment.p_type == type) return at;
    }
    return 0;
}

// The program header at file offset `at` of `bytes`.
Elf64_Phdr program_header_at(const std::string& bytes, size_t at) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + at, sizeof segment);
    return segment;
}

// The file offset of the dynamic entry of `tag` in `bytes` (its d_tag), or 0.
size_t dynamic_entry_of(const std::string& bytes, int64_t tag) {
    const Elf64_Phdr table = program_header_at(bytes, program_header_of(bytes, PT_DYNAMIC));
    for (size_t at = table.p_offset; at + sizeof(Elf64_Dyn) <= table.p_offset + table.p_filesz;
         at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, bytes.data() + at, sizeof entry);
        if (entry.d_tag == tag) return at;
    }
    return 0;
}

// A copy of a module whose dynamic entry of `tag` is made one of `new_tag` and `value`.
std::string dynamic_entry_made(const char* name, int64_t tag, int64_t new_tag,
                               const std::function<uint64_t(const std::string& bytes)>& value) {
    return edited_module(name, [&](std::string& bytes) {
        const Elf64_Dyn entry{new_tag, {value(bytes)}};
        std::memcpy(bytes.data() + dynamic_entry_of(bytes, tag), &entry, sizeof entry);
    });
}

// The string-table offset of the name of the symbol module_main in `bytes`: a name no library has.
uint64_t name_of_no_library(const std::string& bytes) {
    Elf64_Dyn table;
    std::memcpy(&table, bytes.data() + dynamic_entry_of(bytes, DT_STRTAB), sizeof table);
    return bytes.find(std::string("module_main") + '\0', table.d_un.d_ptr) - table.d_un.d_ptr;
}

// A copy of a module whose dynamic section has no DT_NULL before its segment's file bytes end.
std::string dynamic_without_end() {
    return edited_module("dynamic_without_end", [](std::string& bytes) {
        const size_t end = dynamic_entry_of(bytes, DT_NULL);
        Elf64_Ehdr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        for (uint16_t i = 0; i < header.e_phnum; ++i) {
            const Elf64_Phdr segment = program_header_at(bytes, header.e_phoff + i * sizeof(Elf64_Phdr));
            if (segment.p_type != PT_LOAD || end < segment.p_offset || end >= segment.p_offset + segment.p_filesz)
                continue;
            const Elf64_Dyn debug{DT_DEBUG, {0}};
            for (size_t at = end; at + sizeof debug <= segment.p_offset + segment.p_filesz; at += sizeof debug)
                std::memcpy(bytes.data() + at, &debug, sizeof debug);
        }
    });
}

// A copy of a module whose program header of `type` is edited by `change`.
std::string program_header_edited(const char* name, uint32_t type, const std::function<void(Elf64_Phdr&)>& change) {
    return edited_module(name, [&](std::string& bytes) {
        const size_t at = program_header_of(bytes, type);
        Elf64_Phdr segment = program_header_at(bytes, at);
        change(segment);
        std::memcpy(bytes.data() + at, &segment, sizeof segment);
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

// Expected to fail later than the header checks: a position-independent executable has the same
// ELF type as a shared library, so only the attempt to load it tells them apart.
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
                    "does not export pc_interrupt, module_data_segment, module_startup, module_closing"},
        // dlopen would map such a library and run its constructors before any confinement.
        RefusalCase{"a_library_the_host_does_not_load",
                    dynamic_entry_made("needs", DT_SYMBOLIC, DT_NEEDED, name_of_no_library),
                    "not a module: it needs module_main, which the host does not load"},
        RefusalCase{"a_library_named_outside_the_strings",
                    dynamic_entry_made("needs_outside", DT_SYMBOLIC, DT_NEEDED,
                                       [](const std::string&) { return uint64_t{1} << 40; }),
                    "not a module: the libraries it names lie outside its file"},
        // The tag a held DT_INIT has: the file would have an initialiser that the dynamic loader never runs.
        RefusalCase{"a_held_tag_of_its_own",
                    dynamic_entry_made("held_tag", DT_SYMBOLIC, 0x6ffb0000 + DT_INIT,
                                       [](const std::string&) { return uint64_t{0x1000}; }),
                    "not a module: its dynamic section has tags the host keeps for itself"},
        RefusalCase{"initialisers_outside_its_memory",
                    dynamic_entry_made("init_outside", DT_INIT_ARRAY, DT_INIT_ARRAY,
                                       [](const std::string&) { return uint64_t{1} << 40; }),
                    "not a module: its initialisers or finalisers lie outside its memory"},
        RefusalCase{"a_dynamic_section_without_end", dynamic_without_end(),
                    "not a module: its dynamic section runs past its file"},
        RefusalCase{"a_dynamic_section_outside_the_file",
                    program_header_edited("dynamic_outside", PT_DYNAMIC,
                                          [](Elf64_Phdr& segment) { segment.p_vaddr = uint64_t{1} << 40; }),
                    "not a module: its dynamic section lies outside its file"},
        RefusalCase{"two_dynamic_sections",
                    program_header_edited("two_dynamic", PT_GNU_STACK,
                                          [](Elf64_Phdr& segment) { segment.p_type = PT_DYNAMIC; }),
                    "not a module: an ELF object with more than one dynamic section"},
        // Where two segments share a page, the later one's bytes show there once mapped: a note
        // within the first page made a loadable segment after the last.
        RefusalCase{"segments_that_overlap",
                    program_header_edited("overlap", PT_NOTE,
                                          [](Elf64_Phdr& segment) { segment.p_type = PT_LOAD; }),
                    "not a module: its loadable segments overlap"},
        // Code the dynamic loader runs as it maps a module or looks its exports up: no filter holds it yet.
        RefusalCase{"module_main_a_resolver", BOARD_RESOLVER_EXPORTED_MODULE, "not a module: it has a resolver (IFUNC)"},
        RefusalCase{"a_resolver_of_its_own", BOARD_RESOLVER_INNER_MODULE, "not a module: it has a resolver (IFUNC)"}),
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
    // Turns function pointers of differing types into integers that can be compared with the code
    // range.
    const auto code = [&](auto function) { return reinterpret_cast<uintptr_t>(function); };
    EXPECT_LE(module.code_begin, code(module.main));
    // The range is half-open: `code_begin` belongs to the module, `code_end` is the first address
    // past it.
    EXPECT_LT(code(module.main), module.code_end);
    EXPECT_LT(code(module.startup), module.code_end);
    // The loader's own code must fall outside, or the range would not tell module from host.
    EXPECT_FALSE(code(&loader_open) >= module.code_begin && code(&loader_open) < module.code_end);
    loader_close(module);
    EXPECT_EQ(module.handle, nullptr);
    loader_close(module);  // closing twice is harmless
}

// What the init-fini module writes to its descriptor, INIT_FINI_FD: a pipe's write end there while this lives.
struct InitFiniLetters {
    int read_end = -1;
    InitFiniLetters() {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0 || dup2(ends[1], INIT_FINI_FD) != INIT_FINI_FD) {
            ADD_FAILURE() << "no pipe for the letters";
        }
        close(ends[1]);
        read_end = ends[0];
    }
    InitFiniLetters(const InitFiniLetters&) = delete;
    InitFiniLetters& operator=(const InitFiniLetters&) = delete;
    ~InitFiniLetters() {
        close(INIT_FINI_FD);
        close(read_end);
    }
    // The letters written since the last look.
    std::string take() const {
        std::string letters;
        char buffer[64];
        for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;)
            letters.append(buffer, static_cast<size_t>(n));
        return letters;
    }
};

TEST(Loader, RunsTheInitialisersOnceAsTheDynamicLoaderWouldAndTheFinalisersOnlyAfterThem) {
    const InitFiniLetters letters;
    // The dynamic loader's own order, at dlopen and dlclose of the file itself; it hands the
    // initialisers the program's arguments and environment, so they write their letters in lower case.
    void* handle = dlopen(BOARD_INIT_FINI_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const std::string at_open = letters.take();
    dlclose(handle);
    const std::string at_close = letters.take();
    EXPECT_EQ(at_open, "iab");
    EXPECT_EQ(at_close.size(), 3u) << at_close;

    LoadedModule module;
    std::string error;
    ASSERT_TRUE(loader_open(BOARD_INIT_FINI_MODULE, module, error)) << error;
    EXPECT_EQ(letters.take(), "");  // mapped, none run
    loader_run_initialisers(module);
    EXPECT_EQ(letters.take(), "IAB");  // in that order, handed no argument and no environment
    loader_run_initialisers(module);
    EXPECT_EQ(letters.take(), "");  // once
    loader_close(module);
    EXPECT_EQ(letters.take(), at_close);

    // A module closed before its initialisers ran runs no finaliser either.
    ASSERT_TRUE(loader_open(BOARD_INIT_FINI_MODULE, module, error)) << error;
    loader_close(module);
    EXPECT_EQ(letters.take(), "");
}

TEST(Loader, AnImageServesWhileItsFileIsReplaced) {
    const std::string path = cut_module("replaced", SIZE_MAX);
    ModuleImage image;
    std::string error;
    ASSERT_TRUE(loader_image_take(path, image, error)) << error;
    EXPECT_EQ(image.path, path);
    module_cut_half(MODULE, path);  // a copy over the file, half done

    LoadedModule module;
    // By path the loader meets the halved file; the image below still opens from the copy taken
    // earlier.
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

// A process handed a copy's descriptor (a spawner) adopts only a sealed
// copy, and loads from it as the process that took it does.
TEST(Loader, AdoptsOnlyASealedCopyHandedOver) {
    ModuleImage taken;
    std::string error;
    ASSERT_TRUE(loader_image_take(MODULE, taken, error)) << error;
    ModuleImage adopted;
    const int handed = dup(taken.fd);
    ASSERT_TRUE(loader_image_adopt(handed, MODULE, adopted, error)) << error;
    LoadedModule module;
    ASSERT_TRUE(loader_open_image(adopted, module, error)) << error;
    EXPECT_NE(module.main, nullptr);
    loader_close(module);
    loader_image_release(adopted);
    loader_image_release(taken);

    // The module's file itself, which anyone may change: refused, and left open.
    const int file = open(MODULE.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(loader_image_adopt(file, MODULE, adopted, error));
    EXPECT_NE(error.find("not sealed"), std::string::npos) << error;
    EXPECT_EQ(adopted.fd, -1);
    EXPECT_EQ(fcntl(file, F_GETFD), FD_CLOEXEC);
    close(file);
}

TEST(Loader, ChecksTheElfHeadersOfBytes) {
    std::string why;
    EXPECT_FALSE(loader_elf_check("", why));
    EXPECT_EQ(why, "not an ELF shared object");
    // As long as a whole 64-bit ELF header, so length is not what gets it refused.
    std::string header(64, '\0');
    header.replace(0, 4, "\x7f" "ELF");
    EXPECT_FALSE(loader_elf_check(header, why));
    // Finding the text at position 0 means the message starts with it; the rest is left open.
    EXPECT_EQ(why.rfind("not built for this machine (64-bit little-endian ", 0), 0u) << why;
}

// The dynamic linker searches its library folders for a name without a slash, not the current
// folder, so the loader has to treat such a name as a path itself.
TEST(Loader, TakesAPlainFileNameAsAFileNotALibraryName) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(LIGHTBAR_MODULE_DIR);
    LoadedModule module;
    std::string error;
    const bool opened = loader_open("bar-jnc.so", module, error);
    // The working directory belongs to the whole process, so it is put back before the result is
    // judged.
    std::filesystem::current_path(before);
    EXPECT_TRUE(opened) << error;
    loader_close(module);
}

}  // namespace
