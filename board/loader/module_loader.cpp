#include "board/loader/module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The ELF identity of objects this process can map.
#if defined(__x86_64__)
constexpr uint16_t LOADER_MACHINE = EM_X86_64;
constexpr const char* LOADER_MACHINE_NAME = "x86-64";
#elif defined(__aarch64__)
constexpr uint16_t LOADER_MACHINE = EM_AARCH64;
constexpr const char* LOADER_MACHINE_NAME = "AArch64";
#else
#error "board loads 64-bit little-endian modules of x86-64 or AArch64 only"
#endif

// "at byte END of SIZE", the words of every truncation message.
std::string loader_extent(uint64_t end, size_t size) {
    return "ends at byte " + std::to_string(end) + " of a " + std::to_string(size) + "-byte file";
}

// What a file of `mode` that is no regular file is, in the words of a refusal.
const char* loader_file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of an unknown kind";
}

// Opens the module file at `path` for reading, or refuses it without waiting:
// a FIFO would hold open() until some writer came, a device may never answer,
// so it is opened without blocking and refused unless it is a regular file.
// -1 with `error` naming the file and what is wrong.
int loader_open_regular(const std::string& path, std::string& error) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int open_failure = errno;
    struct stat status{};
    // A socket cannot be opened at all: its path still tells what it is.
    const bool known = file >= 0 ? fstat(file, &status) == 0 : stat(path.c_str(), &status) == 0;
    if (known && !S_ISREG(status.st_mode)) {
        if (file >= 0) close(file);
        error = path + ": not a module: it is " + loader_file_kind(status.st_mode) + ", not a regular file";
        return -1;
    }
    // A regular file is read as any other: whole, each read waited for.
    if (file < 0 || !known || fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = path + ": cannot read the module file: " + std::strerror(file < 0 ? open_failure : errno);
        if (file >= 0) close(file);
        return -1;
    }
    return file;
}

// Reads the whole file open on `fd` into `bytes`; false with `why` set when
// it cannot be read or is larger than LOADER_IMAGE_LIMIT.
bool loader_read_all(int fd, std::string& bytes, std::string& why) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (bytes.size() + static_cast<size_t>(n) > LOADER_IMAGE_LIMIT) {
            why = "larger than " + std::to_string(LOADER_IMAGE_LIMIT >> 20) + " MiB";
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

// Writes `bytes` into a new memory file and seals it against every change;
// -1 with `why` set when the system refuses.
int loader_sealed_copy(const std::string& bytes, std::string& why) {
    const int fd = memfd_create("board-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        why = std::string("cannot make a private copy: ") + std::strerror(errno);
        return -1;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("cannot make a private copy: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        why = std::string("cannot seal the private copy: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Looks one export up; a missing one is added to the list in `missing`.
template <typename T>
void loader_find(void* handle, const char* name, T& out, std::string& missing) {
    void* symbol = dlsym(handle, name);
    out = reinterpret_cast<T>(symbol);
    if (symbol == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
}

// Finds the executable segments of the object loaded at `base`.
struct LoaderCodeSearch {
    ElfW(Addr) base;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
};

// dl_iterate_phdr's callback: widens the search's range by each executable
// segment of the object it looks for.
int loader_code_segments(dl_phdr_info* info, size_t, void* data) {
    LoaderCodeSearch& search = *static_cast<LoaderCodeSearch*>(data);
    if (info->dlpi_addr != search.base) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (start < search.begin) search.begin = start;
        if (start + segment.p_memsz > search.end) search.end = start + segment.p_memsz;
    }
    return 1;
}

// Fills the module's code range from the loaded object of `handle`.
void loader_find_code(void* handle, LoadedModule& module) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
    LoaderCodeSearch search{map->l_addr};
    dl_iterate_phdr(&loader_code_segments, &search);
    if (search.begin < search.end) {
        module.code_begin = search.begin;
        module.code_end = search.end;
    }
}

}  // namespace

bool loader_elf_check(std::string_view bytes, std::string& why) {
    const size_t size = bytes.size();
    if (size < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        why = "not an ELF shared object";
        return false;
    }
    Elf64_Ehdr header;
    if (size < sizeof header) {
        why = "truncated: the ELF header " + loader_extent(sizeof header, size);
        return false;
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != LOADER_MACHINE) {
        why = std::string("not built for this machine (64-bit little-endian ") + LOADER_MACHINE_NAME + ")";
        return false;
    }
    if (header.e_type != ET_DYN) {
        why = "not an ELF shared object";
        return false;
    }
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        why = "an ELF object without usable program headers";
        return false;
    }
    const uint64_t table_end = static_cast<uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || table_end > size - header.e_phoff) {
        why = "truncated: the program headers " + loader_extent(header.e_phoff + table_end, size);
        return false;
    }
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            why = "truncated: a loadable segment " + loader_extent(segment.p_offset + segment.p_filesz, size);
            return false;
        }
        if (segment.p_filesz > segment.p_memsz) {
            why = "a loadable segment holds more file bytes than memory";
            return false;
        }
    }
    return true;
}

bool loader_image_take(const std::string& path, ModuleImage& image, std::string& error) {
    image = ModuleImage{};
    const int file = loader_open_regular(path, error);
    if (file < 0) return false;
    std::string bytes;
    std::string why;
    const bool read = loader_read_all(file, bytes, why);
    close(file);
    if (!read) {
        error = path + ": cannot read the module file: " + why;
        return false;
    }
    if (!loader_elf_check(bytes, why)) {
        error = path + ": not a module: " + why;
        return false;
    }
    const int copy = loader_sealed_copy(bytes, why);
    if (copy < 0) {
        error = path + ": " + why;
        return false;
    }
    image.fd = copy;
    image.path = path;
    return true;
}

void loader_image_release(ModuleImage& image) {
    if (image.fd >= 0) close(image.fd);
    image = ModuleImage{};
}

bool loader_open_image(const ModuleImage& image, LoadedModule& module, std::string& error) {
    module = LoadedModule{};
    const std::string copy = "/proc/self/fd/" + std::to_string(image.fd);
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = image.path + ": cannot load the module: " + (why != nullptr ? why : "unknown error");
        return false;
    }
    LoadedModule found{};
    found.handle = handle;
    std::string missing;
    loader_find(handle, "host_ops", found.host_ops, missing);
    loader_find(handle, "pc_interrupt", found.pc_interrupt, missing);
    loader_find(handle, "module_data_segment", found.data_segment, missing);
    loader_find(handle, "module_startup", found.startup, missing);
    loader_find(handle, "module_main", found.main, missing);
    loader_find(handle, "module_closing", found.closing, missing);
    if (!missing.empty()) {
        dlclose(handle);
        error = image.path + ": not a module: it does not export " + missing;
        return false;
    }
    loader_find_code(handle, found);
    module = found;
    return true;
}

bool loader_open(const std::string& path, LoadedModule& module, std::string& error) {
    module = LoadedModule{};
    ModuleImage image;
    if (!loader_image_take(path, image, error)) return false;
    const bool opened = loader_open_image(image, module, error);
    // The mapping keeps the memory file alive; its descriptor is no longer needed.
    loader_image_release(image);
    return opened;
}

void loader_close(LoadedModule& module) {
    if (module.handle != nullptr) dlclose(module.handle);
    module = LoadedModule{};
}
